#include "database/TDbPool.h"

#include <algorithm>
#include <utility>

namespace {

std::vector<std::unique_ptr<FbConnection>> MakeLinks(int size) {
    std::vector<std::unique_ptr<FbConnection>> links;
    for (int i = 0; i < std::max(1, size); ++i) links.push_back(std::make_unique<FbConnection>());
    return links;
}

}  // namespace

TDbPool::TDbPool(int size)
    : gate_(std::max(1, size), TDbGate::kNeverRelieve), links_(MakeLinks(size)) {
    for (const auto& l : links_) idle_.push_back(l.get());
}

TDbPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      link_(std::exchange(other.link_, nullptr)),
      pass_(std::move(other.pass_)) {}

TDbPool::Lease& TDbPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        Return();
        pool_ = std::exchange(other.pool_, nullptr);
        link_ = std::exchange(other.link_, nullptr);
        pass_ = std::move(other.pass_);
    }
    return *this;
}

void TDbPool::Lease::Return() {
    if (pool_ && link_) pool_->GiveBack(link_);
    pool_ = nullptr;
    link_ = nullptr;
    pass_.Leave();  // after the attachment is back, so the next waiter finds one
}

TDbPool::Lease TDbPool::Acquire(TDbGate::Work work, const TDbGate::Ask& ask) {
    Lease lease;
    lease.pass_ = gate_.Enter(work, ask);
    if (!lease.pass_) return lease;
    std::lock_guard lock(mutex_);
    // Admitted means that one is idle: the gate lets in no more than there are. An open one
    // is preferred, the one idle the longest; a closed one is opened by its user.
    auto it = std::find_if(idle_.begin(), idle_.end(),
                           [](const FbConnection* l) { return l->Attached(); });
    if (it == idle_.end()) it = idle_.begin();
    lease.pool_ = this;
    lease.link_ = *it;
    idle_.erase(it);
    return lease;
}

void TDbPool::GiveBack(FbConnection* link) {
    std::lock_guard lock(mutex_);
    idle_.push_back(link);
}

int TDbPool::Open() const {
    std::lock_guard lock(mutex_);
    int open = 0;
    for (const auto& l : links_) open += l->Attached() ? 1 : 0;
    return open;
}

void TDbPool::DetachAll(TDbWatchdog& watchdog, std::chrono::milliseconds bound) {
    for (const auto& link : links_) {
        if (!link->Attached()) continue;
        TDbWatchdog::Watch watch =
            watchdog.Start(TDbGate::Work::Detach, std::chrono::steady_clock::now() + bound);
        watch.Use(link.get());
        link->Close();
    }
}
