// Fixes the shared log clock for the life of a scope, and gives the system clock back when
// the scope ends, also when an assertion leaves the test early.
#pragma once

#include <ctime>
#include <functional>
#include <utility>

#include "common/LogClock.h"

namespace testsupport {

class FixedLogClock {
public:
    explicit FixedLogClock(std::time_t at)
        : FixedLogClock([t = logclock::TimePoint::clock::from_time_t(at)] { return t; }) {}
    explicit FixedLogClock(std::function<logclock::TimePoint()> clock) {
        logclock::SetClock(std::move(clock));
    }
    ~FixedLogClock() { logclock::SetClock(nullptr); }
    FixedLogClock(const FixedLogClock&) = delete;
    FixedLogClock& operator=(const FixedLogClock&) = delete;
};

}  // namespace testsupport
