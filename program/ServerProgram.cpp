#include "program/ServerProgram.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "admin/AdminServer.h"
#include "admin/AdminSettings.h"
#include "app/ExceptionSafeApplication.h"
#include "app/IniFile.h"
#include "app/ServerApplication.h"
#include "common/CrashLogs.h"
#include "common/Utf8.h"
#include "database/FbAccess.h"
#include "database/FirebirdEnv.h"
#include "program/ServiceNotifier.h"

namespace {

void Usage(ProgramKind kind) {
    const bool desktop = kind == ProgramKind::Desktop;
    const char* name = desktop ? "kvt-server-desktop" : "kvt-server";
    std::cout << "Usage: " << name
              << " [--headless] [--home DIR] [--settings FILE] [--pid-file FILE] [autostart]\n\n";
    if (desktop)
        std::cout
            << R"(The terminal server with the operator's window. Terminals connect over TCP; every
message of a registered terminal is relayed to the Firebird database and the answer is sent
back. Without a display (no DISPLAY or WAYLAND_DISPLAY, no QT_QPA_PLATFORM) or with
--headless it runs without a window, as kvt-server does, and prints its log lines.

  --headless   run without a window even when a display is there
)";
    else
        std::cout
            << R"(The terminal server without a window (the service). Terminals connect over TCP; every
message of a registered terminal is relayed to the Firebird database and the answer is sent
back. The operator's window is the program kvt-server-desktop.

  --headless   accepted for older command lines; this program never opens a window
)";
    std::cout << R"(  --home DIR   folder of the settings file (kvt-server.ini), server_log.txt,
               device_log.txt and errorlog.txt; default: the program's own folder
  --settings FILE
               read the settings from FILE instead of DIR/kvt-server.ini; such a
               file belongs to the administrator (or the package): the program only
               reads it and never writes it back
  --pid-file FILE
               write the process id to FILE while the program runs (for logrotate's
               SIGHUP where systemd does not run); removed at the end
  autostart    start listening at once (also AUTOSTART, /autostart=1, autostart=);
               without it the server loads its settings and the catalogue but
               does not listen (in the window: Server > Spustit)
  --firebird-root
               prepare the embedded engine's root folder and print its path, for
               FIREBIRD=... isql-fb on the running database; then exit
  --hash-token [viewer|operator]
               read a token (at least 24 characters) from standard input and print
               the value of its line in [Admin Tokens] (name=value), a salted hash;
               the role defaults to viewer; any other word is refused. E.g.:
               openssl rand -hex 32 | tee token.txt | kvt-server --hash-token viewer
  --help       this text

The settings file's sections: [Settings] Port, IPs, IP1..IPn (addresses to listen on),
[Database Settings] name, user, pwd, charSet, serverName, port (an empty serverName opens
the database file through the embedded engine), [Log], [IgnoredException], [Placement]
(the window's position and its device list's column widths), and [Admin] Port, Address
(default 127.0.0.1), Token (an operator's), with [Admin Tokens] name=role,hash (viewers
and operators): the HTTP admin and metrics interface, off while Port is empty.
SIGINT or SIGTERM shut the server down in order: stop listening, save the settings, send
every terminal the disconnect demand, close the connections. Every step runs even when
an earlier one failed; the exit status is then 1. SIGHUP reopens the log files (after a
rotation).
Under systemd (NOTIFY_SOCKET set) the program reports READY=1 once listening, STOPPING=1
at shutdown, and feeds the watchdog (WATCHDOG_USEC); it ends with status 1 when the
start-up leaves it not listening, or when the settings file is missing (--settings),
cannot be read, is a folder or is not a settings file. With [Cluster] Node set it also ends
with status 1 when another live process holds that node name (the line names its host and
start); it may start once that process's lease has run out.
[Database Settings] groupCommit=1 (with attachments of 1 or more) lets passages that arrive
while a commit runs share the next commit; groupCommitMs=N adds a wait of N ms.
A settings file that is wrong is named, with the reason, on standard error and in the log;
a missing kvt-server.ini in the home folder is a first start: the defaults are used and
the file is written at shutdown. [Settings] Port must be a number from 1 to 65535.
Without a window, log lines are printed to standard output as they are written.
)";
}

// Thousands of terminals need thousands of descriptors: take what the system allows.
void RaiseOpenFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

std::string ListeningText(TzrTCPServer& s) {
    std::string text = "Listening on";
    const auto ports = s.BoundPorts();
    for (std::size_t i = 0; i < ports.size() && i < s.Bindings().size(); ++i)
        text += (i ? ", " : " ") + s.Bindings()[i].ip + ":" + std::to_string(ports[i]);
    return text;
}

std::string ProgramFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("./") : exe.parent_path().string() + "/";
}

int HashToken(AdminRole role) {
    // From standard input, so that the token stays out of the process list and the history.
    std::string token;
    std::getline(std::cin, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    const std::string value = HashedTokenValue(token, role);
    if (value.empty()) {
        std::cerr << "kvt-server: the token on standard input has " << token.size()
                  << " characters; at least " << AdminSettings::kMinTokenChars
                  << " are needed (make one with: openssl rand -hex 32)\n";
        return 1;
    }
    std::cout << value << "\n";
    std::cerr << "kvt-server: put it in the settings file as a line name=" << RoleName(role)
              << ",sha256:... under [Admin Tokens]\n";
    return 0;
}

}  // namespace

int ParseServerArguments(int argc, char** argv, ServerProgramOptions& options, ProgramKind kind) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The value after an option, or nullptr (said on standard error) when none follows.
        const auto next = [&](const char* what) -> const char* {
            if (i + 1 < argc) return argv[++i];
            std::cerr << "kvt-server: " << a << " needs " << what << "\n";
            return nullptr;
        };
        if (a == "--help" || a == "-h") {
            Usage(kind);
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
        if (a == "--headless") {
            options.headless = true;
            continue;
        }
        if (a == "--hash-token") {
            // A mistyped role must not grant commands: only the two words are taken.
            AdminRole role = AdminRole::Viewer;
            if (i + 1 < argc) {
                const std::string word = argv[++i];
                if (word == "operator") {
                    role = AdminRole::Operator;
                } else if (word != "viewer") {
                    std::cerr << "kvt-server: --hash-token takes the role viewer or operator, not '"
                              << utf8::Escape(word, utf8::Escaping::LogLine) << "'\n";
                    return 2;
                }
            }
            return HashToken(role);
        }
        if (a == "--home") {
            const char* value = next("a folder");
            if (!value) return 2;
            options.home = value;
            continue;
        }
        if (a == "--pid-file") {
            const char* value = next("a file");
            if (!value) return 2;
            options.pidFile = std::filesystem::absolute(value).string();
            continue;
        }
        if (a == "--settings") {
            const char* value = next("a file");
            if (!value) return 2;
            options.settings = std::filesystem::absolute(value).string();
            continue;
        }
        options.args.push_back(a);
    }
    if (options.home.empty()) options.home = ProgramFolder();
    if (options.home.back() != '/') options.home += '/';
    if (!std::filesystem::is_directory(options.home)) {
        std::cerr << "kvt-server: the folder " << options.home << " does not exist\n";
        return 2;
    }
    return -1;
}

int RunWithPidFile(const ServerProgramOptions& options, const std::function<int()>& run) {
    if (options.pidFile.empty()) return run();
    {
        std::ofstream f(options.pidFile, std::ios::trunc);
        f << ::getpid() << '\n';
        if (!f.flush()) {
            std::cerr << "kvt-server: cannot write the pid file " << options.pidFile << ": "
                      << std::strerror(errno) << "\n";
            return 1;
        }
    }
    const int rc = run();
    std::error_code ec;
    std::filesystem::remove(options.pidFile, ec);
    return rc;
}

int EndProcess(int rc) {
    // A stop that ran out of time left attachments to end with the process (the engine's
    // own shutdown at exit would purge each of them, one at a time, for minutes), or left
    // attaches over the network waiting on their threads inside the library, whose global
    // destructors would run under them. Either way the process ends here, past every
    // destructor; our own objects are written and closed by now, and a log still
    // registered writes what it holds.
    if (FbConnection::EngineMayBeBusy()) {
        crashlogs::WriteAll();
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}

namespace {

// The engine's mode is read before anything else of the settings: the client library takes
// its configuration once, at its first call.
EmbeddedMode ReadEmbeddedMode(const ServerProgramOptions& options) {
    const std::string path =
        options.settings.empty() ? options.home + "kvt-server.ini" : options.settings;
    const std::string text =
        IniFile(path).ReadString("Database Settings", "embeddedMode", "SuperClassic");
    if (const auto mode = ParseEmbeddedMode(text)) return *mode;
    std::cerr << "kvt-server: " << path << ": [Database Settings] embeddedMode=" << text
              << " is neither SuperClassic nor Super; SuperClassic is used\n";
    return EmbeddedMode::SuperClassic;
}

// A crash writes what the logs still hold before the process dies as it would have died:
// the handler that was there before (the default's core dump, or a sanitizer's report) is put
// back and the signal raised again.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previousActions[NSIG];

void WriteLogsAndDie(int signal, siginfo_t* info, void*) {
    crashlogs::WriteAll();
    ::sigaction(signal, &previousActions[signal], nullptr);
    // A fault comes again as the instruction runs again, now to the handler before, with
    // its own details; a signal that was sent or raised is raised again.
    if (!info || info->si_code <= 0 || signal == SIGABRT) ::raise(signal);
}

void WriteLogsOnCrash() {
    struct sigaction action {};
    action.sa_sigaction = WriteLogsAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    for (const int signal : kCrashSignals) ::sigaction(signal, &action, &previousActions[signal]);
}

}  // namespace

int PrepareServerProcess(const ServerProgramOptions& options) {
    RaiseOpenFileLimit();
    WriteLogsOnCrash();
    // SIGINT, SIGTERM and SIGHUP are blocked in every thread and read from a descriptor by
    // the event loop, before any other thread exists: the database library would otherwise
    // take them and shut its attachments down under the running server.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signalFd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::cerr << "kvt-server: signalfd: " << std::strerror(errno) << "\n";
        return -1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a write fail, which the logs report; it must not end the server.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        PrepareFirebirdEnvironment(ReadEmbeddedMode(options));
    } catch (const std::exception& e) {
        std::cerr << "kvt-server: " << e.what() << "\n";
        ::close(signalFd);
        return -1;
    }
    return signalFd;
}

std::unique_ptr<ServerApplication> MakeServerApplication(const ServerProgramOptions& options) {
    try {
        auto server = std::make_unique<ServerApplication>(
            options.home,
            options.settings.empty() ? std::string("kvt-server.ini") : options.settings);
        server->SaveSettingsOnShutdown = options.settings.empty();
        // Traces are kept from the first connection on, before the admin interface that
        // serves them has started.
        const AdminSettings admin = AdminSettings::Read(IniFile(server->SettingsPath()).Load());
        if (admin.Enabled()) {
            server->DM().zrServer().FrameTraceDepth = admin.frameTraceDepth;
            server->DM().zrServer().TraceBudget().SetBytes(std::size_t(admin.frameTraceMemoryMb)
                                                           << 20);
        }
        return server;
    } catch (const std::exception& e) {
        std::cerr << "kvt-server: " << e.what() << "\n";
        return nullptr;
    }
}

void WatchSignals(int signalFd, QObject* parent, ServerApplication& server,
                  std::function<void()> onStop) {
    auto* notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent,
                     [signalFd, &server, onStop = std::move(onStop)] {
                         signalfd_siginfo info;
                         bool quit = false, reopen = false;
                         while (::read(signalFd, &info, sizeof info) == sizeof info)
                             (info.ssi_signo == SIGHUP ? reopen : quit) = true;
                         if (reopen) {
                             server.ReopenLogs();
                             server.DM().zrServer().Log("Log files reopened", clr::Green);
                         }
                         if (quit) onStop();
                     });
}

std::unique_ptr<AdminServer> StartAdmin(ServerApplication& server) {
    const AdminSettings settings = AdminSettings::Read(IniFile(server.SettingsPath()).Load());
    if (!settings.problem.empty()) server.MainLog("Admin :: " + settings.problem, clr::Red);
    for (const std::string& warning : settings.warnings)
        server.MainLog("Admin :: " + warning, clr::Red);
    if (!settings.Enabled()) return nullptr;
    auto admin = std::make_unique<AdminServer>(server, settings);
    std::string error;
    if (!admin->Start(error)) {
        server.MainLog("Admin :: " + error, clr::Red);
        return nullptr;
    }
    server.MainLog(
        "Admin :: listening on http://" + settings.address + ":" + std::to_string(admin->Port()),
        clr::Green);
    if (!settings.HasTokens())
        server.MainLog(
            "Admin :: no token is set ([Admin] Token or [Admin Tokens]): only /health is served",
            clr::Orange);
    return admin;
}

int RunHeadless(int argc, char** argv, const ServerProgramOptions& options, int signalFd) {
    ExceptionSafeApplication<QCoreApplication> app(argc, argv);
    std::unique_ptr<ServerApplication> server = MakeServerApplication(options);
    if (!server) return 1;
    WatchSignals(signalFd, &app, *server, [] { QCoreApplication::quit(); });
    app.OnException = [&server](QObject* receiver, const std::exception* e) {
        server->HandleEscapedException(receiver, e);
    };
    server->DM().OnLine = [](const std::string& line, TColor) {
        std::cout << utf8::EscapeControls(line) << '\n' << std::flush;
    };
    server->OnMessageBox = [](const std::string& text) { std::cerr << text << std::endl; };
    // A second process of one node name ends at once, and non-zero: it must not serve.
    server->OnStartRefused = [](const std::string& text) {
        std::cerr << "kvt-server: " << utf8::EscapeControls(text) << std::endl;
        QCoreApplication::exit(1);
    };
    ServiceNotifier service;
    server->DM().zrServer().OnTickDone = [&service] { service.FeedWatchdog(); };
    server->Start(options.args);
    if (!server->SettingsProblem().empty() && service.Enabled()) {
        // A service must not run on settings other than the ones its administrator wrote;
        // the start-up has named the file and the reason.
        std::cerr << "kvt-server: the settings file cannot be used; ending" << std::endl;
        service.Status("Settings file cannot be used");
        server->Shutdown();
        app.OnException = nullptr;
        return 1;
    }
    std::unique_ptr<AdminServer> admin = StartAdmin(*server);
    if (server->DM().zrServer().ServerOnline()) {
        service.Ready(ListeningText(server->DM().zrServer()));
    } else if (service.Enabled()) {
        // A service that does not listen is of no use: end, so that systemd can try again.
        std::cerr << "kvt-server: not listening after the start-up; ending" << std::endl;
        service.Status("Not listening");
        admin.reset();
        server->Shutdown();
        app.OnException = nullptr;
        return 1;
    }
    service.StartWatchdog();
    const int rc = app.exec();
    service.Stopping();
    admin.reset();
    const bool clean = server->Shutdown();
    app.OnException = nullptr;
    server.reset();
    return rc != 0 ? rc : clean ? 0 : 1;
}
