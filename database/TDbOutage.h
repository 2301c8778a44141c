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
    // (text, colour 0x00BBGGRR); called outside the lock, from the thread that saw the change.
    std::function<void(const std::string& text, std::uint32_t color)> OnChange;

    // An operation found the database unreachable or silent; reason says how.
    void Failed(const std::string& reason);
    // An operation completed.
    void Answered();
    bool Down() const;
    std::uint64_t Outages() const;

private:
    // Guards the state below.
    mutable std::mutex mutex_;
    bool down_ = false;
    std::chrono::steady_clock::time_point since_{};
    std::uint64_t outages_ = 0;
};
