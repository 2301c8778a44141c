#include "database/TDbWatchdog.h"

#include <algorithm>

TDbWatchdog::TDbWatchdog(std::chrono::milliseconds abortAfter)
    : abortAfter_(abortAfter), thread_([this] { Run(); }) {}

TDbWatchdog::~TDbWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

TDbWatchdog::Watch::Watch(Watch&& other) noexcept : dog_(other.dog_), id_(other.id_) {
    other.dog_ = nullptr;
}

TDbWatchdog::Watch& TDbWatchdog::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        End();
        dog_ = other.dog_;
        id_ = other.id_;
        other.dog_ = nullptr;
    }
    return *this;
}

void TDbWatchdog::AwaitCancels(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
    cancelled_.wait(lock, [&] {
        const auto it = entries_.find(id);
        return it == entries_.end() || it->second.cancelling == 0;
    });
}

void TDbWatchdog::Watch::Use(FbConnection* link) {
    if (!dog_) return;
    std::unique_lock lock(dog_->mutex_);
    dog_->AwaitCancels(lock, id_);
    const auto it = dog_->entries_.find(id_);
    if (it == dog_->entries_.end()) return;
    it->second.link = link;
    // A connection taken up after the deadline (or during a stop) is cut as soon as it is
    // used; the watchdog acts at its next turn.
    if (it->second.stage > 0 || dog_->aborting_) dog_->changed_.notify_all();
}

bool TDbWatchdog::Watch::TimedOut() const {
    if (!dog_) return false;
    std::lock_guard lock(dog_->mutex_);
    const auto it = dog_->entries_.find(id_);
    return it != dog_->entries_.end() && it->second.stage > 0;
}

bool TDbWatchdog::Watch::End() {
    if (!dog_) return false;
    bool cancelled = false;
    {
        // A cancel under way still uses the connection: its owner may let go of it only after.
        std::unique_lock lock(dog_->mutex_);
        dog_->AwaitCancels(lock, id_);
        if (const auto it = dog_->entries_.find(id_); it != dog_->entries_.end()) {
            cancelled = it->second.stage > 0;
            dog_->entries_.erase(it);
        }
    }
    dog_ = nullptr;
    return cancelled;
}

TDbWatchdog::Watch TDbWatchdog::Start(TDbGate::Work work, Clock::time_point deadline,
                                      std::function<Clock::time_point()> leaseEnd) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    Entry& e = entries_[id];
    e.work = work;
    e.hard = deadline;
    e.deadline = leaseEnd ? std::min(deadline, leaseEnd()) : deadline;
    e.leaseEnd = std::move(leaseEnd);
    if (aborting_) {
        // Cut off as soon as it has a connection to cut; its owner does not start it.
        e.stage = 2;
        e.deadline = Clock::now();
        ++stats_.abortedAtStop;
    }
    changed_.notify_all();
    return Watch(this, id);
}

void TDbWatchdog::AbortAll() {
    std::unique_lock lock(mutex_);
    std::vector<Cancel> cancels;
    CutAll(cancels);
    Perform(lock, cancels);
}

void TDbWatchdog::Perform(std::unique_lock<std::mutex>& lock, std::vector<Cancel>& cancels) {
    if (cancels.empty()) return;
    lock.unlock();
    for (const Cancel& c : cancels) c.link->Cancel(c.kind);
    lock.lock();
    for (const Cancel& c : cancels) {
        const auto it = entries_.find(c.id);
        if (it != entries_.end()) --it->second.cancelling;
    }
    cancels.clear();
    cancelled_.notify_all();
}

void TDbWatchdog::AbortFrom(Clock::time_point when) {
    {
        std::lock_guard lock(mutex_);
        abortAt_ = std::min(abortAt_, when);
    }
    changed_.notify_all();
}

void TDbWatchdog::CutAll(std::vector<Cancel>& out) {
    if (!aborting_) {
        aborting_ = true;
        for (auto& [id, e] : entries_) {
            if (e.stage < 2) ++stats_.abortedAtStop;
            e.stage = 2;
        }
    }
    for (auto& [id, e] : entries_) Act(id, e, out);
}

TDbWatchdog::Clock::time_point TDbWatchdog::AbortAt() const {
    std::lock_guard lock(mutex_);
    return abortAt_;
}

bool TDbWatchdog::Aborting() const {
    std::lock_guard lock(mutex_);
    // From the deadline on, not from the moment this thread gets round to it: thousands of
    // operations give up at that same instant, and one that still saw "not aborting" would let
    // its attachment go through the engine, which at that scale holds the exit up for half a
    // minute.
    return aborting_ || Clock::now() >= abortAt_;
}

TDbWatchdog::Stats TDbWatchdog::GetStats() const {
    std::lock_guard lock(mutex_);
    Stats s = stats_;
    s.running = int(entries_.size());
    return s;
}

void TDbWatchdog::Act(std::uint64_t id, Entry& e, std::vector<Cancel>& out) {
    FbConnection::CancelKind kind = FbConnection::CancelKind::Abort;
    if (e.stage == 0) {
        e.stage = 1;
        ++stats_.timedOut;
        kind = FbConnection::CancelKind::Raise;
    } else {
        if (e.stage == 1) ++stats_.aborted;
        e.stage = 2;
    }
    // Again at every turn while the call goes on: the connection may have been opened anew
    // meanwhile.
    e.deadline = Clock::now() + abortAfter_;
    if (!e.link) return;
    ++e.cancelling;
    out.push_back({id, e.link, kind});
}

void TDbWatchdog::Run() {
    std::unique_lock lock(mutex_);
    std::vector<Cancel> cancels;
    while (!stop_) {
        auto next = Clock::time_point::max();
        const auto now = Clock::now();
        if (!aborting_ && abortAt_ <= now) CutAll(cancels);
        if (!aborting_) next = abortAt_;
        for (auto& [id, e] : entries_) {
            if (e.deadline <= now && e.stage == 0 && e.leaseEnd) {
                // Bound by a lease that may have been renewed since: it goes on while the
                // lease, as it stands now, has not run out.
                e.deadline = std::min(e.hard, e.leaseEnd());
            }
            if (e.deadline <= now && !e.cancelling) Act(id, e, cancels);
            next = std::min(next, e.deadline);
        }
        if (!cancels.empty()) {
            Perform(lock, cancels);
            continue;  // the entries may have changed meanwhile
        }
        if (next == Clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, next);
    }
}
