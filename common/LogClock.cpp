/*
 * Gives log lines their time, from a replaceable clock or the system's, and formats it in the
 * local time zone.
 */
#include "common/LogClock.h"

#include <ctime>
#include <mutex>

namespace logclock {

namespace {
std::mutex g_mutex;  // guards g_clock
std::function<TimePoint()> g_clock;

std::tm Local(TimePoint t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's tm, where localtime would share one static result between
    // threads.
    localtime_r(&tt, &tm);
    return tm;
}
}  // namespace

void SetClock(std::function<TimePoint()> clock) {
    std::lock_guard l(g_mutex);
    g_clock = std::move(clock);
}

TimePoint Now() {
    {
        std::lock_guard l(g_mutex);
        // The clock runs under g_mutex, so it must not call Now or SetClock, which would lock the
        // same mutex again.
        if (g_clock) return g_clock();
    }
    return std::chrono::system_clock::now();
}

std::string DateTimeText(TimePoint t) {
    const std::tm tm = Local(t);
    char buf[32];
    if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0)
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    else
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string TimeText(TimePoint t) {
    const std::tm tm = Local(t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

}  // namespace logclock
