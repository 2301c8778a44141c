// Admission to database work across the whole process. Every database core asks the gate
// before it attaches, detaches, calls a passage or fetches planned events; at most Limit()
// ordinary operations run at once and the rest wait in arrival order. Many attachments that
// all write at once make the engine's lock manager thrash; a few at a time keep it busy
// without stalls, and the queue keeps every terminal's turn.
//
// The engine can make a running operation wait for a page that an idle attachment still
// holds, and in embedded mode that attachment lets go only when its own thread next calls
// in. If that thread stands in the queue, and every slot is taken by such a wait, nothing
// moves again. So when no operation has finished for StallAfter() while others wait, the
// gate lets the next Limit() waiters in beyond the limit, twice as many at each further
// relief while nothing finishes, and counts it.
//
// Lock order. A core's own mutex is taken first and the gate entered under it, so that a
// slot is never held by a thread that waits for a core; the gate is never waited on while
// the context-list lock is held:
//  - connection threads and the database workers enter it holding at most their core's
//    mutex (the connect, execute and disconnect handlers take the context-list lock only to
//    touch the context's slot, never around database work); the main thread never enters it;
//  - an urgent waiter (the database workers' planned-event work) queues at the front, so
//    that planned events do not wait behind every terminal's passage;
//  - the gate's own mutex is innermost: nothing else is locked while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class TDbGate {
public:
    // What an operation does; the counters are kept per kind.
    enum class Work { Attach, Detach, Passage, Fetch };
    static constexpr int kWorkKinds = 4;

    using Deadline = std::chrono::steady_clock::time_point;

    // How a waiter waits. While it waits, abandoned (when given) is asked every poll
    // interval; when it says true the waiter leaves the queue. A waiter still queued at its
    // deadline leaves too. An urgent waiter queues ahead of the others.
    struct Ask {
        std::function<bool()> abandoned;
        std::chrono::milliseconds poll{200};
        Deadline deadline = Deadline::max();
        bool urgent = false;
    };

    // A slot held for one operation; leaving it admits the next waiter. An empty pass means
    // that the operation was not admitted (the waiter left, its deadline passed, or the gate
    // is closed).
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Pass& operator=(Pass&& other) noexcept;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() { Leave(); }

        explicit operator bool() const { return gate_ != nullptr; }
        void Leave();

    private:
        friend class TDbGate;
        explicit Pass(TDbGate* gate) : gate_(gate) {}
        TDbGate* gate_ = nullptr;
    };

    struct Stats {
        int limit = 0;
        int running = 0;             // ordinary operations inside now
        int waiting = 0;             // in the queue now
        int maxWaiting = 0;          // longest queue seen
        std::uint64_t admitted = 0;  // ordinary operations let in, at once or after a wait
        std::uint64_t waited = 0;    // of those, the ones that had to queue
        std::uint64_t urgent = 0;    // of those, the ones that queued ahead
        std::uint64_t abandoned = 0;
        std::uint64_t expired = 0;       // waiters whose deadline passed in the queue
        std::uint64_t stallReliefs = 0;  // times waiters were let in beyond the limit
        std::uint64_t overLimit = 0;     // operations let in by those
        std::uint64_t refused[kWorkKinds] = {};
        std::chrono::microseconds waitSum{0}, waitMax{0};
    };

    static constexpr std::chrono::milliseconds kDefaultStallAfter{2000};
    // For a gate whose slots are the attachments themselves: never beyond the limit.
    static constexpr std::chrono::milliseconds kNeverRelieve = std::chrono::hours(24 * 365);

    // limit below 1 is taken as 1.
    explicit TDbGate(int limit, std::chrono::milliseconds stallAfter = kDefaultStallAfter);
    TDbGate(const TDbGate&) = delete;
    TDbGate& operator=(const TDbGate&) = delete;

    int Limit() const;
    std::chrono::milliseconds StallAfter() const { return stallAfter_; }
    // A higher limit admits waiters at once; a lower one lets the running operations finish.
    void SetLimit(int limit);

    // Waits for a slot in arrival order (see Ask). A closed gate refuses at once, and
    // refuses the waiters it still holds.
    Pass Enter(Work work, const Ask& ask);
    Pass Enter(Work work) { return Enter(work, Ask{}); }

    // From now on every operation is refused (counted by kind). Used when shutdown has run
    // out of time.
    void Close();
    bool Closed() const;
    std::uint64_t Refused(Work work) const;
    Stats GetStats() const;

private:
    struct Waiter {
        std::condition_variable cv;
        bool admitted = false;
        bool refused = false;
        bool urgent = false;
    };

    void Release();
    void AdmitWaiters();  // under mutex_
    void RelieveStall();  // under mutex_

    const std::chrono::milliseconds stallAfter_;

    // Guards every field below; innermost of all the locks of the process.
    mutable std::mutex mutex_;
    int limit_;
    int running_ = 0;
    // Start of the current stall watch: the last slot given back, the first waiter's arrival
    // or the last relief, whichever came last.
    std::chrono::steady_clock::time_point lastProgress_;
    bool closed_ = false;
    int reliefsInARow_ = 0;  // stall reliefs since the last finished operation
    std::deque<Waiter*> queue_;
    Stats stats_;
};
