#include "database/TDbGate.h"

#include <algorithm>

TDbGate::Pass& TDbGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        Leave();
        gate_ = other.gate_;
        other.gate_ = nullptr;
    }
    return *this;
}

void TDbGate::Pass::Leave() {
    if (gate_) gate_->Release();
    gate_ = nullptr;
}

TDbGate::TDbGate(int limit, std::chrono::milliseconds stallAfter)
    : stallAfter_(std::max(stallAfter, std::chrono::milliseconds(1))),
      limit_(std::max(1, limit)),
      lastProgress_(std::chrono::steady_clock::now()) {}

int TDbGate::Limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

void TDbGate::SetLimit(int limit) {
    std::lock_guard lock(mutex_);
    limit_ = std::max(1, limit);
    AdmitWaiters();
}

TDbGate::Pass TDbGate::Enter(Work work, const Ask& ask) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        ++stats_.refused[int(work)];
        return {};
    }
    if (queue_.empty() && running_ < limit_) {
        ++running_;
        ++stats_.admitted;
        return Pass(this);
    }
    const auto start = std::chrono::steady_clock::now();
    Waiter self;
    // A stall is counted from the moment somebody has to wait, not from an idle spell.
    if (queue_.empty()) lastProgress_ = start;
    if (ask.urgent) {
        // Behind the urgent ones already waiting, ahead of everybody else.
        auto it = queue_.begin();
        while (it != queue_.end() && (*it)->urgent) ++it;
        self.urgent = true;
        queue_.insert(it, &self);
        ++stats_.urgent;
    } else {
        queue_.push_back(&self);
    }
    stats_.maxWaiting = std::max(stats_.maxWaiting, int(queue_.size()));
    // Every waiter wakes at least once per stall period to see whether the gate is stuck.
    const auto wake = ask.abandoned ? std::min(ask.poll, stallAfter_) : stallAfter_;
    auto nextPoll = start + ask.poll;
    const auto leave = [&](std::uint64_t& counter) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
        ++counter;
        return Pass();
    };
    while (!self.admitted && !self.refused) {
        if (ask.deadline == Deadline::max())
            self.cv.wait_for(lock, wake);
        else
            self.cv.wait_until(lock,
                               std::min(ask.deadline, std::chrono::steady_clock::now() + wake));
        if (self.admitted || self.refused) break;
        const auto now = std::chrono::steady_clock::now();
        if (running_ >= limit_ && now - lastProgress_ >= stallAfter_) {
            RelieveStall();
            continue;  // this waiter may be among those let in, or wait for the next relief
        }
        if (now >= ask.deadline) return leave(stats_.expired);
        if (!ask.abandoned || now < nextPoll) continue;
        nextPoll = now + ask.poll;
        lock.unlock();
        const bool gone = ask.abandoned();
        lock.lock();
        if (gone && !self.admitted && !self.refused) return leave(stats_.abandoned);
    }
    if (self.refused) {
        ++stats_.refused[int(work)];
        return {};
    }
    // AdmitWaiters counted this operation as running when it took it off the queue.
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    ++stats_.waited;
    stats_.waitSum += waited;
    stats_.waitMax = std::max(stats_.waitMax, waited);
    return Pass(this);
}

void TDbGate::Release() {
    std::lock_guard lock(mutex_);
    --running_;
    lastProgress_ = std::chrono::steady_clock::now();
    reliefsInARow_ = 0;
    AdmitWaiters();
}

void TDbGate::AdmitWaiters() {
    while (!queue_.empty() && running_ < limit_) {
        Waiter* next = queue_.front();
        queue_.pop_front();
        next->admitted = true;
        ++running_;
        ++stats_.admitted;
        next->cv.notify_one();
    }
}

void TDbGate::RelieveStall() {
    ++stats_.stallReliefs;
    // The limit's worth from the front, twice as many at each further relief without a
    // finished operation in between: the waiter that the stuck ones need gets in within a
    // few periods, and thousands of waiters do not all go in at once, which makes the
    // engine's lock manager thrash until nothing moves at all.
    const int shift = std::min(reliefsInARow_++, 20);
    std::size_t n = std::size_t(limit_) << shift;
    while (n-- > 0 && !queue_.empty()) {
        Waiter* w = queue_.front();
        queue_.pop_front();
        w->admitted = true;
        ++running_;
        ++stats_.admitted;
        ++stats_.overLimit;
        w->cv.notify_one();
    }
    // The next relief needs another whole period without progress.
    lastProgress_ = std::chrono::steady_clock::now();
}

void TDbGate::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Waiter* w : queue_) {
        w->refused = true;
        w->cv.notify_one();
    }
    queue_.clear();
}

bool TDbGate::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::uint64_t TDbGate::Refused(Work work) const {
    std::lock_guard lock(mutex_);
    return stats_.refused[int(work)];
}

TDbGate::Stats TDbGate::GetStats() const {
    std::lock_guard lock(mutex_);
    Stats s = stats_;
    s.limit = limit_;
    s.running = running_;
    s.waiting = int(queue_.size());
    return s;
}
