/*
 * Starts posted jobs in order of arrival on a fixed set of threads. Post appends to queue_ and
 * wakes one thread; Run takes a job out under mutex_ and calls it with the mutex released. Close
 * empties the queue, wakes the threads and joins them.
 */
#include "database/TDbWorkers.h"

#include <algorithm>

namespace {
// Set by Run, so it holds for the threads of any TDbWorkers.
thread_local bool onWorker = false;
}

TDbWorkers::TDbWorkers(int threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
    for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Run(); });
}

TDbWorkers::~TDbWorkers() {
    Close();
}

bool TDbWorkers::OnWorkerThread() {
    return onWorker;
}

bool TDbWorkers::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || (maxQueued_ > 0 && queue_.size() >= maxQueued_)) return false;
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void TDbWorkers::Close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    ready_.notify_all();
    dropped.clear();  // outside the lock: a job's captures may do work when they go
    // The joinable() check lets the destructor run Close again after an explicit one.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

TDbWorkers::Stats TDbWorkers::GetStats() const {
    std::lock_guard lock(mutex_);
    return {int(threads_.size()), int(queue_.size()), running_, done_, failed_};
}

void TDbWorkers::Run() {
    onWorker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closed
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        bool ok = true;
        try {
            job();
        } catch (...) {
            ok = false;  // a job reports its own failures; this only counts what escaped
        }
        // Destroys the captures before the mutex is retaken: a destructor that calls Post would
        // otherwise deadlock.
        job = nullptr;
        lock.lock();
        --running_;
        ++(ok ? done_ : failed_);
    }
}
