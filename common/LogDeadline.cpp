#include "common/LogDeadline.h"

LogDeadline::LogDeadline(std::chrono::milliseconds deadline, std::function<void()> flush)
    : deadline_(deadline), flush_(std::move(flush)), thread_([this] { Run(); }) {}

LogDeadline::~LogDeadline() {
    {
        std::lock_guard l(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogDeadline::Waiting() {
    {
        std::lock_guard l(mutex_);
        if (due_) return;
        due_ = Clock::now() + deadline_;
    }
    wake_.notify_one();
}

void LogDeadline::Run() {
    std::unique_lock l(mutex_);
    for (;;) {
        wake_.wait(l, [this] { return stop_ || due_; });
        if (stop_) return;
        if (wake_.wait_until(l, *due_, [this] { return stop_; })) return;
        // Lines that come during the flush set a new deadline of their own.
        due_.reset();
        l.unlock();
        try {
            flush_();
        } catch (...) {
            // The file reports its own trouble; the next line sets a new deadline.
        }
        l.lock();
    }
}
