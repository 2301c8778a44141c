// kvt-server: the terminal server without a window, as a service runs it. It links no Qt
// Widgets or Charts; the operator's window is the desktop program (ui/).
#include "program/ServerProgram.h"

int main(int argc, char** argv) {
    ServerProgramOptions options;
    if (const int rc = ParseServerArguments(argc, argv, options, ProgramKind::Headless); rc >= 0)
        return rc;
    const int signalFd = PrepareServerProcess(options);
    if (signalFd < 0) return 1;
    return EndProcess(
        RunWithPidFile(options, [&] { return RunHeadless(argc, argv, options, signalFd); }));
}
