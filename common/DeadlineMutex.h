#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace locking {

// A lock that a caller may give up on at a deadline, built from a plain mutex and a condition
// variable. std::timed_mutex would do the same, but its try_lock_until goes through
// pthread_mutex_clocklock, which ThreadSanitizer does not see, so every use was reported as
// an unlock of an unlocked mutex. Meets Lockable, so std::unique_lock and std::lock_guard
// work with it.
class DeadlineMutex {
public:
    using Clock = std::chrono::steady_clock;

    void lock() {
        std::unique_lock guard(mutex_);
        freed_.wait(guard, [this] { return !held_; });
        held_ = true;
    }

    bool try_lock() {
        const std::lock_guard guard(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    bool try_lock_until(Clock::time_point deadline) {
        std::unique_lock guard(mutex_);
        if (deadline == Clock::time_point::max()) {
            freed_.wait(guard, [this] { return !held_; });
        } else if (!freed_.wait_until(guard, deadline, [this] { return !held_; })) {
            return false;
        }
        held_ = true;
        return true;
    }

    void unlock() {
        {
            const std::lock_guard guard(mutex_);
            held_ = false;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;  // guards held_ only, never held while the owner works
    std::condition_variable freed_;
    bool held_ = false;
};

}  // namespace locking
