// Whether the database answers, for the health check: a read of the system table on an
// attachment of its own, made at most once per interval whatever the request rate.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "database/UDatabaseCore.h"

class DatabaseProbe {
public:
    // params must outlive the probe; its values are read at each connect.
    explicit DatabaseProbe(const tFDbConnectionsParams& params,
                           std::chrono::milliseconds interval = std::chrono::seconds(2));
    ~DatabaseProbe();

    // Any thread. The last answer when it is younger than the interval, else a new one.
    bool Reachable();

private:
    const tFDbConnectionsParams& params_;
    const std::chrono::milliseconds interval_;
    // Guards the core and the last answer; held for one probe, so concurrent checks share it.
    std::mutex mutex_;
    std::unique_ptr<TDBcore> core_;
    bool last_ = false;
    std::chrono::steady_clock::time_point lastAt_{};
};
