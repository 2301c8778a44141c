/*
 * Takes the server process from its command line to its exit code when no window is used. The
 * arguments are parsed into options first; then the process is prepared while it still has a
 * single thread, which yields a descriptor carrying the stop signals. The headless run hands that
 * descriptor to the Qt event loop, starts the application object and stays in the loop until a
 * signal asks it to quit. Both earlier steps must have succeeded, since the run relies on a home
 * folder ending in '/' and on a valid descriptor.
 */
#include "app/ServerProgram.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "app/ExceptionSafeApplication.h"
#include "app/ServerApplication.h"
#include "common/Utf8.h"
#include "database/FirebirdEnv.h"

namespace {

void Usage() {
    std::cout << R"(Usage: kvt-server [--headless] [--home DIR] [autostart] [other arguments]

The terminal server. Terminals connect over TCP; every message of a registered terminal is
relayed to the Firebird database and the answer is sent back. With a display the operator's
window opens; without one (no DISPLAY or WAYLAND_DISPLAY, no QT_QPA_PLATFORM) or with
--headless the server runs without a window and prints its log lines.

  --headless   run without a window even when a display is there
  --home DIR   folder of the settings file (kvt-server.ini), server_log.txt,
               device_log.txt and errorlog.txt; default: the program's own folder
  autostart    start listening at once (also AUTOSTART, /autostart=1, autostart=);
               without it the server loads its settings and the catalogue but
               does not listen (in the window: Server > Spustit)
  --help       this text

The settings file's sections: [Settings] Port, IPs, IP1..IPn (addresses to listen on),
[Database Settings] name, user, pwd, charSet, serverName, port (an empty serverName opens
the database file through the embedded engine), [Log], [IgnoredException] and [Placement].
SIGINT or SIGTERM shut the server down in order: stop listening, save the settings, send
every terminal the disconnect demand, close the connections.
)";
}

// Thousands of terminals need thousands of descriptors: take what the system allows.
void RaiseOpenFileLimit() {
    // Only the soft limit is raised, up to the hard one, which needs no privilege: soft 1024 with
    // hard 4096 becomes 4096. A failed call leaves the old limit and the start goes on.
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// The link names the running executable whatever the working directory is: /opt/kvt/kvt-server
// gives /opt/kvt/. If it cannot be read, the working directory stands in.
std::string ProgramFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("./") : exe.parent_path().string() + "/";
}

}  // namespace

int ParseServerArguments(int argc, char** argv, ServerProgramOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        }
        if (a == "--headless") {
            options.headless = true;
            continue;
        }
        if (a == "--home") {
            if (i + 1 >= argc) {
                std::cerr << "kvt-server: --home needs a folder\n";
                return 2;
            }
            options.home = argv[++i];
            continue;
        }
        // An argument not recognised here is no error: it is kept, in order, for the start-up to
        // interpret.
        options.args.push_back(a);
    }
    // Also covers an explicitly empty --home, so back() below never sees an empty string.
    if (options.home.empty()) options.home = ProgramFolder();
    if (options.home.back() != '/') options.home += '/';
    if (!std::filesystem::is_directory(options.home)) {
        std::cerr << "kvt-server: the folder " << options.home << " does not exist\n";
        return 2;
    }
    return -1;
}

int PrepareServerProcess() {
    RaiseOpenFileLimit();
    // SIGINT and SIGTERM are blocked in every thread and read from a descriptor by the event
    // loop, before any other thread exists: the database library would otherwise take them
    // and shut its attachments down under the running server.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Non-blocking, because the reader drains the descriptor until a read finds nothing; a
    // blocking one would hang the event loop there.
    const int signalFd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::cerr << "kvt-server: signalfd: " << std::strerror(errno) << "\n";
        return -1;
    }
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        PrepareFirebirdEnvironment();
    } catch (const std::exception& e) {
        std::cerr << "kvt-server: " << e.what() << "\n";
        ::close(signalFd);
        return -1;
    }
    return signalFd;
}

void WatchStopSignals(int signalFd, QObject* parent, std::function<void()> onStop) {
    auto* notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent,
                     [signalFd, onStop = std::move(onStop)] {
                         signalfd_siginfo info;
                         // Empties the queue, or the notifier would fire again for what is still
                         // pending. SIGINT and SIGTERM waiting together therefore lead to one
                         // onStop call.
                         while (::read(signalFd, &info, sizeof info) == sizeof info) {
                         }
                         onStop();
                     });
}

int RunHeadless(int argc, char** argv, const ServerProgramOptions& options, int signalFd) {
    ExceptionSafeApplication<QCoreApplication> app(argc, argv);
    WatchStopSignals(signalFd, &app, [] { QCoreApplication::quit(); });

    std::unique_ptr<ServerApplication> server;
    try {
        server = std::make_unique<ServerApplication>(options.home, "kvt-server.ini");
    } catch (const std::exception& e) {
        std::cerr << "kvt-server: " << e.what() << "\n";
        return 1;
    }
    // The handler holds a reference to the local pointer, so it is set once the object exists and
    // cleared below before the object goes.
    app.OnException = [&server](QObject* receiver, const std::exception* e) {
        server->HandleEscapedException(receiver, e);
    };
    server->DM().OnLine = [](const std::string& line, TColor) {
        std::cout << utf8::EscapeControls(line) << '\n' << std::flush;
    };
    server->OnMessageBox = [](const std::string& text) { std::cerr << text << std::endl; };
    // A stop signal arriving during the start waits in the descriptor and takes effect once the
    // loop runs.
    server->Start(options.args);
    const int rc = app.exec();
    server->Shutdown();
    app.OnException = nullptr;
    server.reset();
    return rc;
}
