// The parts of the kvt-server program that do not depend on a window: the command line,
// the process set-up and the headless run. The program's entry (ui/) picks the front end.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <vector>

struct ServerProgramOptions {
    std::string home;               // the settings file's folder, with its trailing '/'
    std::vector<std::string> args;  // the rest, for the start-up ("autostart")
    bool headless = false;          // --headless
};

// Reads the command line. Returns -1 to go on, otherwise the exit code (after --help or a
// bad option, both already printed).
int ParseServerArguments(int argc, char** argv, ServerProgramOptions& options);

// What both front ends need before any other thread exists: the open-file limit, SIGINT and
// SIGTERM read from a descriptor, SIGPIPE ignored, the Firebird root. Returns the signal
// descriptor, or -1 after printing why it failed.
int PrepareServerProcess();

// Runs onStop on the main thread each time SIGINT or SIGTERM arrives.
void WatchStopSignals(int signalFd, QObject* parent, std::function<void()> onStop);

// The program without a window: starts, runs until a stop signal, shuts down in order.
int RunHeadless(int argc, char** argv, const ServerProgramOptions& options, int signalFd);
