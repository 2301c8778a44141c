// kvt-loadgen: load generator for the KVT server and the direct database baseline.
#include <sys/resource.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/loadgen/Options.h"
#include "tools/loadgen/Scenarios.h"

namespace {

// Thousands of terminals need thousands of descriptors: take what the system allows.
void RaiseOpenFileLimit() {
    // Raises the soft limit to the hard one, which needs no privilege: 1024 of 4096 becomes 4096.
    // If a call fails, the run goes on with the old limit.
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

// Exits with 2 for bad options, 1 for an exception during the run, and otherwise with what the
// scenario returns.
int main(int argc, char** argv) {
    using namespace loadgen;
    Options o;
    try {
        o = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "kvt-loadgen: " << e.what() << "\n(see kvt-loadgen --help)\n";
        return 2;
    }
    if (o.help) {
        std::cout << UsageText();
        return 0;
    }
    RaiseOpenFileLimit();
    // Writing to a socket that the peer has closed now fails with EPIPE instead of ending the
    // whole process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        switch (o.mode) {
            // Both modes share one function, which gets the mode with the options.
            case Mode::Relay:
            case Mode::Reconnect:
                return RunRelay(o);
            case Mode::Idle:
                return RunIdle(o);
            case Mode::Events:
                return RunEvents(o);
            case Mode::Direct:
                return RunDirect(o);
            case Mode::Attach:
                return RunAttach(o);
        }
    } catch (const std::exception& e) {
        std::cerr << "kvt-loadgen: " << e.what() << "\n";
        return 1;
    }
    return 1;
}
