// Memory and thread figures of another process, from /proc/PID/status.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace loadgen {

struct ProcStatus {
    bool ok = false;  // false when the process is gone or unreadable
    std::int64_t vmRssKiB = 0;
    std::int64_t vmHwmKiB = 0;
    std::int64_t threads = 0;
};

ProcStatus ReadProcStatus(pid_t pid);

// Waits, polling every 100 ms, until the process runs at most maxThreads threads (or is
// gone) or the timeout passes. Returns the seconds waited, or a negative value on timeout.
double WaitForThreadsAtMost(pid_t pid, std::int64_t maxThreads, double timeoutS);

}  // namespace loadgen
