/*
 * Reads a process's memory and thread figures from its status file under /proc, and polls them to
 * wait until its thread count has dropped.
 */
#include "tools/loadgen/ProcStatus.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace loadgen {

ProcStatus ReadProcStatus(pid_t pid) {
    ProcStatus s;
    if (pid <= 0) return s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int found = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        std::int64_t value = 0;
        // A second field that is not a number leaves 0 in value, which does no harm as only three
        // numeric keys are used.
        fields >> key >> value;
        if (key == "VmRSS:") {
            s.vmRssKiB = value;
            ++found;
        } else if (key == "VmHWM:") {
            s.vmHwmKiB = value;
            ++found;
        } else if (key == "Threads:") {
            s.threads = value;
            ++found;
        }
    }
    // A zombie has no Vm lines, so it counts as gone.
    s.ok = found == 3;
    return s;
}

double WaitForThreadsAtMost(pid_t pid, std::int64_t maxThreads, double timeoutS) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(timeoutS);
    for (;;) {
        const ProcStatus s = ReadProcStatus(pid);
        const auto now = Clock::now();
        // Tested before the deadline, so success on the last poll is not reported as a timeout.
        if (!s.ok || s.threads <= maxThreads)
            return std::chrono::duration<double>(now - start).count();
        if (now >= deadline) return -1.0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace loadgen
