// Whether the database answers, for the health check: a read of the system table on an
// attachment of its own, made on a thread of its own at most once per interval whatever the
// request rate. A request never waits for a database that does not answer: it gets the last
// answer, or "no" while a probe has been out for longer than the interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "database/TDbWatchdog.h"
#include "database/TDbWorkers.h"
#include "database/UDatabaseCore.h"

class DatabaseProbe {
public:
    // params must outlive the probe; its values are read at each connect.
    explicit DatabaseProbe(const tFDbConnectionsParams& params,
                           std::chrono::milliseconds interval = std::chrono::seconds(2));
    ~DatabaseProbe();

    // Any thread; waits at most a short moment for a probe that it started.
    bool Reachable();

private:
    void Probe();  // on the probe's thread

    const tFDbConnectionsParams& params_;
    const std::chrono::milliseconds interval_;
    // Guards the answer and the state of the probe under way; changed_ tells waiters.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool last_ = false;
    bool answered_ = false;  // at least one probe has ended
    bool running_ = false;
    std::chrono::steady_clock::time_point lastAt_{}, startedAt_{};
    // Declared last: they go first, so the thread is done before the state above goes.
    TDbWatchdog watchdog_;
    std::unique_ptr<TDBcore> core_;  // the probe's thread only
    TDbWorkers thread_{1};
};
