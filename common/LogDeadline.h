// Keeps a batched log's lines from waiting in memory for long on a quiet site: a thread of
// its own sleeps until the oldest waiting line is due and then runs the owner's flush, so a
// line reaches its file within the deadline however few lines follow it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class LogDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // flush takes the log's own lock and writes what is buffered; it runs on the thread of
    // this object, never under its lock.
    LogDeadline(std::chrono::milliseconds deadline, std::function<void()> flush);
    // Stops the thread (after a flush under way); the owner writes what is left.
    ~LogDeadline();
    LogDeadline(const LogDeadline&) = delete;
    LogDeadline& operator=(const LogDeadline&) = delete;

    // Lines are waiting: flush within the deadline counted from the first of them since
    // the last flush. Any thread, also under the log's lock (which comes before this
    // object's lock); never blocks for long.
    void Waiting();

private:
    void Run();

    const std::chrono::milliseconds deadline_;
    const std::function<void()> flush_;
    // Guards due_ and stop_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Clock::time_point> due_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the members above exist
};
