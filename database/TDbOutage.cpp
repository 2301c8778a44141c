/*
 * Keeps one up-or-down flag that reported failures and successes flip; only the call that flips it
 * tells a line, holding telling_ from the flip until OnChange returns.
 */
#include "database/TDbOutage.h"

#include <cstdio>

namespace {
constexpr std::uint32_t kRed = 255;
constexpr std::uint32_t kGreen = 0x8000;
}  // namespace

void TDbOutage::Failed(const std::string& reason, Clock::time_point began) {
    std::lock_guard tell(telling_);
    {
        std::lock_guard lock(mutex_);
        if (down_) return;
        down_ = true;
        since_ = began;
        ++outages_;
    }
    // mutex_ is free again here, so Down() and Outages() never wait for a slow OnChange.
    if (OnChange) OnChange("Database :: not reachable :: " + reason, kRed);
}

void TDbOutage::Answered() {
    {
        // The usual case, every operation's: nothing to tell, and no wait for a line.
        std::lock_guard lock(mutex_);
        if (!down_) return;
    }
    std::chrono::steady_clock::duration lasted;
    std::lock_guard tell(telling_);
    {
        std::lock_guard lock(mutex_);
        // Another thread may have ended the outage while this one waited for telling_; without
        // this second look the recovery would be told twice.
        if (!down_) return;
        down_ = false;
        lasted = std::chrono::steady_clock::now() - since_;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(lasted).count());
    if (OnChange)
        OnChange(std::string("Database :: answers again after ") + seconds + " s", kGreen);
}

bool TDbOutage::Down() const {
    std::lock_guard lock(mutex_);
    return down_;
}

std::uint64_t TDbOutage::Outages() const {
    std::lock_guard lock(mutex_);
    return outages_;
}
