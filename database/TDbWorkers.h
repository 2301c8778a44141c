// A few threads that do the database work the main thread must never wait for: the tick's
// check for planned events, the fetches of the due terminals, the device catalogue and the
// health probe. Their results go back to the main thread as queued calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TDbWorkers {
public:
    // maxQueued bounds the jobs that wait (0: no bound): a burst beyond it is refused
    // rather than kept.
    explicit TDbWorkers(int threads, std::size_t maxQueued = 0);
    // Close().
    ~TDbWorkers();
    TDbWorkers(const TDbWorkers&) = delete;
    TDbWorkers& operator=(const TDbWorkers&) = delete;

    // Queues a job; false (and the job is dropped at once) once closed, or while the queue
    // is full.
    bool Post(std::function<void()> job);
    // Drops the queued jobs (so whatever they hold is let go) and waits for the running
    // ones: their database calls are bounded by the watchdog.
    void Close();
    // True on a worker thread: its database work queues ahead of the terminals' passages.
    static bool OnWorkerThread();

    struct Stats {
        int threads = 0;
        int queued = 0;
        int running = 0;
        std::uint64_t done = 0;
        std::uint64_t failed = 0;  // jobs that threw
    };
    Stats GetStats() const;

private:
    void Run();

    // Guards the queue, the counters and closed_.
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    int running_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t failed_ = 0;
    bool closed_ = false;
    const std::size_t maxQueued_;
    std::vector<std::thread> threads_;
};
