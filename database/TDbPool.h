// Attachments shared by every terminal: at most Size() of them, opened when first needed and
// each lent to one operation at a time. The pool is then the gate: an operation waits for an
// attachment in arrival order, and an attachment is never idle while somebody waits for one,
// because the one given back goes straight to the next waiter. The one lent is always the
// attachment idle the longest, so each is used in turn and none keeps pages for long.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "database/FbAccess.h"
#include "database/TDbGate.h"
#include "database/TDbWatchdog.h"

class TDbPool {
public:
    explicit TDbPool(int size);
    TDbPool(const TDbPool&) = delete;
    TDbPool& operator=(const TDbPool&) = delete;

    // One attachment lent to one operation; given back when this object goes. The
    // attachment may not be open yet (or any more): its user opens it.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { Return(); }

        explicit operator bool() const { return link_ != nullptr; }
        FbConnection& Link() const { return *link_; }
        void Return();

    private:
        friend class TDbPool;
        TDbPool* pool_ = nullptr;
        FbConnection* link_ = nullptr;
        TDbGate::Pass pass_;
    };

    int Size() const { return int(links_.size()); }
    // Lends at most n of them at once (1 to Size()); the rest stay idle.
    void SetLimit(int n) { gate_.SetLimit(std::min(std::max(n, 1), Size())); }
    // Waits for an attachment (see TDbGate::Ask); empty when the waiter left, its deadline
    // passed or the pool is closed.
    Lease Acquire(TDbGate::Work work, const TDbGate::Ask& ask);
    // Refuses every operation from now on (shutdown out of time).
    void Close() { gate_.Close(); }
    bool Closed() const { return gate_.Closed(); }
    std::uint64_t Refused(TDbGate::Work work) const { return gate_.Refused(work); }
    TDbGate::Stats GetGateStats() const { return gate_.GetStats(); }
    // Attachments open now (any thread; a look, not a promise).
    int Open() const;
    // Detaches every attachment, each within bound: one that the database does not let go
    // in time is cut off. Only when none is lent any more (the end).
    void DetachAll(TDbWatchdog& watchdog, std::chrono::milliseconds bound);

private:
    void GiveBack(FbConnection* link);

    TDbGate gate_;  // admits at most Size() operations, never beyond
    const std::vector<std::unique_ptr<FbConnection>> links_;
    // Guards idle_: the attachments not lent, the one idle the longest first.
    mutable std::mutex mutex_;
    std::deque<FbConnection*> idle_;
};
