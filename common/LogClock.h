// The clock and the date and time texts of every log line. Tests fix the clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace logclock {

using TimePoint = std::chrono::system_clock::time_point;

// Replaces the clock (nullptr restores the system clock). For tests.
void SetClock(std::function<TimePoint()> clock);
TimePoint Now();

// Local date and time as "YYYY-MM-DD hh:mm:ss"; the time is left out at exactly midnight.
std::string DateTimeText(TimePoint t);
// Local time of day as "hh:mm:ss".
std::string TimeText(TimePoint t);

inline std::string DateTimeText() {
    return DateTimeText(Now());
}
inline std::string TimeText() {
    return TimeText(Now());
}

}  // namespace logclock
