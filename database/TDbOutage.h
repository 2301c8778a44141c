// Tells once when the database stops answering and once when it answers again, however many
// operations fail in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TDbOutage {
public:
    using Clock = std::chrono::steady_clock;

    // (text, colour 0x00BBGGRR); called from the thread that saw the change, in the order of
    // the changes: "answers again" never comes before its "not reachable".
    std::function<void(const std::string& text, std::uint32_t color)> OnChange;

    // An operation found the database unreachable or silent; reason says how, and began
    // when the operation did: an outage lasts from its first failed operation's start.
    void Failed(const std::string& reason, Clock::time_point began = Clock::now());
    // An operation completed.
    void Answered();
    bool Down() const;
    std::uint64_t Outages() const;

private:
    // Held across a change and its line, so that the lines come in the order of the changes;
    // taken before mutex_. OnChange must not come back here.
    std::mutex telling_;
    // Guards the state below.
    mutable std::mutex mutex_;
    bool down_ = false;
    std::chrono::steady_clock::time_point since_{};
    std::uint64_t outages_ = 0;
};
