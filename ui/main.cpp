// kvt-server-desktop: the terminal server with the operator's window when there is a
// display, and without one (as the headless kvt-server) otherwise.
#include <QApplication>

#include <cstdlib>
#include <iostream>

#include "admin/AdminServer.h"
#include "app/ExceptionSafeApplication.h"
#include "program/ServerProgram.h"
#include "ui/UMain.h"

namespace {

// A variable that is set but empty counts as missing. No connection is tried, so a stale value
// still counts as a display.
bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

int RunWindow(int argc, char** argv, const ServerProgramOptions& options, int signalFd) {
    ExceptionSafeApplication<QApplication> app(argc, argv);
    // The data module first, then the main window; the window goes first at the end.
    std::unique_ptr<ServerApplication> server = MakeServerApplication(options);
    if (!server) return 1;
    // The handler holds a reference to the local server pointer, so it has to be cleared before
    // that pointer is reset.
    app.OnException = [&server](QObject* receiver, const std::exception* e) {
        server->HandleEscapedException(receiver, e);
    };
    auto window = std::make_unique<TfrmMain>(*server, options.args);
    // The lambda sees the pointer itself, not the window: once the window has been reset, a late
    // signal finds null and does nothing.
    WatchSignals(signalFd, &app, *server, [&window] {
        if (window) window->close();
    });
    std::unique_ptr<AdminServer> admin = StartAdmin(*server);
    window->show();
    const int rc = app.exec();
    // Teardown order matters: the admin server and the window both use the server, and so does the
    // exception handler, so all three go before it.
    admin.reset();
    window.reset();
    app.OnException = nullptr;
    server.reset();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    ServerProgramOptions options;
    // A result of 0 or more ends the program with that code; a negative one means carry on.
    if (const int rc = ParseServerArguments(argc, argv, options, ProgramKind::Desktop); rc >= 0)
        return rc;
    const bool display = HasDisplay();
    if (!options.headless && !display)
        std::cerr
            << "kvt-server-desktop: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are "
               "not set): running without a window\n";
    const int signalFd = PrepareServerProcess(options);
    if (signalFd < 0) return 1;
    // Both modes run inside the pid file's scope, and their return code passes through it to
    // EndProcess.
    return EndProcess(RunWithPidFile(options, [&] {
        if (options.headless || !display) return RunHeadless(argc, argv, options, signalFd);
        return RunWindow(argc, argv, options, signalFd);
    }));
}
