// The program's composition root without a window: the command line, the process set-up,
// the pid file, the admin interface and the headless run with its start-up and shutdown
// order. The headless program kvt-server (program/main.cpp) runs it alone; the desktop
// program (ui/) uses it too, and runs it when there is no display.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class AdminServer;
class ServerApplication;

struct ServerProgramOptions {
    std::string home;               // the settings file's folder, with its trailing '/'
    std::string settings;           // --settings FILE (absolute), or empty
    std::vector<std::string> args;  // the rest, for the start-up ("autostart")
    std::string pidFile;            // --pid-file FILE, or empty
    bool headless = false;          // --headless
};

// Which program reads the command line: its name and --help differ.
enum class ProgramKind { Headless, Desktop };

// Reads the command line. Returns -1 to go on, otherwise the exit code (after --help or a
// bad option, both already printed).
int ParseServerArguments(int argc, char** argv, ServerProgramOptions& options,
                         ProgramKind kind = ProgramKind::Headless);

// Runs `run` with the process id in options.pidFile (when given) for as long as it runs, so
// that logrotate's signal finds the program without systemd; removes the file afterwards.
// A pid file that cannot be written ends the program with status 1 before it starts.
int RunWithPidFile(const ServerProgramOptions& options, const std::function<int()>& run);
// What main returns; ends the process at once, past the engine's shutdown and every global
// destructor, when a stop out of time left a thread that may be inside the database library
// (FbConnection::EngineMayBeBusy).
int EndProcess(int rc);

// What both front ends need before any other thread exists: the open-file limit, SIGINT,
// SIGTERM and SIGHUP read from a descriptor, SIGPIPE ignored, the Firebird root for the
// embedded engine's mode of the settings file. Returns the signal descriptor, or -1 after
// printing why it failed.
int PrepareServerProcess(const ServerProgramOptions& options);

// Creates the program's ServerApplication from the options (nullptr after printing why it
// could not be made).
std::unique_ptr<ServerApplication> MakeServerApplication(const ServerProgramOptions& options);

// On the main thread: onStop for SIGINT and SIGTERM; SIGHUP reopens server's log files.
void WatchSignals(int signalFd, QObject* parent, ServerApplication& server,
                  std::function<void()> onStop);

// The admin interface when the settings ask for it; its outcome goes to the log.
std::unique_ptr<AdminServer> StartAdmin(ServerApplication& server);

// The program without a window: starts, runs until a stop signal, shuts down in order.
int RunHeadless(int argc, char** argv, const ServerProgramOptions& options, int signalFd);
