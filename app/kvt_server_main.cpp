// kvt-server: the terminal server without a window, for running as a service.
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
#include <mutex>

#include "app/ServerApplication.h"
#include "common/Utf8.h"
#include "database/FirebirdEnv.h"

namespace {

void Usage() {
    std::cout << R"(Usage: kvt-server [--home DIR] [autostart] [other arguments]

Runs the terminal server without a window. Terminals connect over TCP; every message of a
registered terminal is relayed to the Firebird database and the answer is sent back.

  --home DIR   folder of the settings file (kvt-server.ini), server_log.txt,
               device_log.txt and errorlog.txt; default: the program's own folder
  autostart    start listening at once (also AUTOSTART, /autostart=1, autostart=);
               without it the server loads its settings and the catalogue but
               does not listen
  --firebird-root
               prepare the embedded engine's root folder and print its path, for
               FIREBIRD=... isql-fb on the running database; then exit
  --help       this text

The settings file's sections: [Settings] Port, IPs, IP1..IPn (addresses to listen on),
[Database Settings] name, user, pwd, charSet, serverName, port (an empty serverName opens
the database file through the embedded engine), [Log] and [IgnoredException].
SIGINT or SIGTERM shut the server down in order: stop listening, save the settings, send
every terminal the disconnect demand, close the connections. Every step runs even when
an earlier one failed; the exit status is then 1.
Log lines are printed to standard output as they are written.
)";
}

// Thousands of terminals need thousands of descriptors: take what the system allows.
void RaiseOpenFileLimit() {
    // Only the soft limit is raised, up to the hard one, which an ordinary process may do. If
    // reading or setting it fails, the program goes on with the limit it already has.
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Follows the kernel's link to the running executable, so neither the current directory nor
// argv[0] matters. The result ends in "/"; if the link cannot be read, the current directory is
// used.
std::string ProgramFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("./") : exe.parent_path().string() + "/";
}

}  // namespace

// Exit status 2 stands for a wrong command line, 1 for a failed start or an unclean shutdown, 0
// for a normal end.
int main(int argc, char** argv) {
    std::string home;
    std::vector<std::string> args;
    // --help and --firebird-root act as soon as they are met, so nothing after them on the line is
    // looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        }
        if (a == "--firebird-root") {
            try {
                std::cout << PrepareFirebirdEnvironment() << "\n";
                return 0;
            } catch (const std::exception& e) {
                std::cerr << "kvt-server: " << e.what() << "\n";
                return 1;
            }
        }
        if (a == "--home") {
            if (i + 1 >= argc) {
                std::cerr << "kvt-server: --home needs a folder\n";
                return 2;
            }
            // The folder is consumed here and never reaches args: in "--home /srv autostart" i
            // moves from 1 to 2, and the loop goes on with "autostart" at 3.
            home = argv[++i];
            continue;
        }
        // Words not known here are not refused; they are handed to Start in their order.
        args.push_back(a);
    }
    if (home.empty()) home = ProgramFolder();
    if (home.back() != '/') home += '/';
    if (!std::filesystem::is_directory(home)) {
        std::cerr << "kvt-server: the folder " << home << " does not exist\n";
        return 2;
    }
    RaiseOpenFileLimit();
    // SIGINT and SIGTERM are blocked in every thread and read from a descriptor by the event
    // loop, before any other thread exists: the database library would otherwise take them
    // and shut its attachments down under the running server.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Non-blocking, because the handler below reads until nothing is left; a blocking read would
    // then hold up the event loop.
    const int signalFd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::cerr << "kvt-server: signalfd: " << std::strerror(errno) << "\n";
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a write fail, which the logs report; it must not end the server.
    std::signal(SIGXFSZ, SIG_IGN);
    // Done after the signals are blocked, since a new thread inherits the mask of the thread that
    // creates it.
    try {
        PrepareFirebirdEnvironment();
    } catch (const std::exception& e) {
        std::cerr << "kvt-server: " << e.what() << "\n";
        return 1;
    }

    QCoreApplication app(argc, argv);
    // A signal that arrives before app.exec() is not lost: it stays pending on the descriptor and
    // activates the notifier once the loop runs.
    QSocketNotifier notifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [signalFd] {
        signalfd_siginfo info;
        // Empties the descriptor, which would otherwise stay readable and activate the notifier
        // again. With SIGINT and SIGTERM both pending, two reads succeed, the third fails, and
        // quit is called once.
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
        }
        QCoreApplication::quit();
    });

    std::unique_ptr<ServerApplication> server;
    try {
        server = std::make_unique<ServerApplication>(home, "kvt-server.ini");
    } catch (const std::exception& e) {
        std::cerr << "kvt-server: " << e.what() << "\n";
        return 1;
    }
    // Set before Start, so that lines written while starting are printed too. Each line is
    // flushed, because output to a pipe or a file would otherwise wait in a buffer.
    server->DM().OnLine = [](const std::string& line, TColor) {
        std::cout << utf8::EscapeControls(line) << '\n' << std::flush;
    };
    server->OnMessageBox = [](const std::string& text) { std::cerr << text << std::endl; };
    server->Start(args);
    const int rc = app.exec();
    // Runs after the event loop has ended but while app still exists; the server is then destroyed
    // before app as well.
    const bool clean = server->Shutdown();
    server.reset();
    // A non-zero status from the event loop wins; an unclean shutdown turns only a 0 into 1.
    return rc != 0 ? rc : clean ? 0 : 1;
}
