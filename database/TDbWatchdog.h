// Bounds every database call in time. An operation is watched from its start; when it is
// still running at its deadline, the watchdog asks the database to cancel it, and when that
// does not end it either (a database host that has stopped answering cannot even hear the
// request), it closes the client's side of the connection, which ends any wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "database/FbAccess.h"
#include "database/TDbGate.h"

class TDbWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    // abortAfter: how long a cancelled call may go on before its connection is closed.
    explicit TDbWatchdog(std::chrono::milliseconds abortAfter = std::chrono::seconds(1));
    ~TDbWatchdog();
    TDbWatchdog(const TDbWatchdog&) = delete;
    TDbWatchdog& operator=(const TDbWatchdog&) = delete;

    // One watched operation, for as long as this object lives.
    class Watch {
    public:
        Watch() = default;
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch() { End(); }

        // The connection that the operation uses from now on (none while it has none).
        void Use(FbConnection* link);
        // The deadline passed and the call was cancelled: its failure is a timeout.
        bool TimedOut() const;
        // Stops watching; whether the deadline had passed and the call was cancelled, told
        // in the same step, so that no cancel can come after the answer.
        bool End();

    private:
        friend class TDbWatchdog;
        Watch(TDbWatchdog* dog, std::uint64_t id) : dog_(dog), id_(id) {}
        TDbWatchdog* dog_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // leaseEnd, when given, bounds the deadline too, as it stands when the deadline comes: a
    // lease renewed meanwhile lets the operation go on (to its own deadline at most).
    // Called under the watchdog's lock: it must take no lock of its own.
    Watch Start(TDbGate::Work work, Clock::time_point deadline,
                std::function<Clock::time_point()> leaseEnd = nullptr);
    // Closes the connection of every watched operation now (shutdown out of time) and of
    // every one started later.
    void AbortAll();
    // The same at that time, whatever waits then: a stop that must end by a deadline is not
    // held up by calls of its own that a frozen database would keep for their full timeout.
    void AbortFrom(Clock::time_point when);
    // When that is (max when never): no call, an attach included, should plan beyond it.
    Clock::time_point AbortAt() const;
    // Whether the stop is out of time: AbortAll has run or the time of AbortFrom has come.
    bool Aborting() const;

    struct Stats {
        int running = 0;                  // watched operations now
        std::uint64_t timedOut = 0;       // operations cancelled at their deadline
        std::uint64_t aborted = 0;        // connections closed because a cancel did not help
        std::uint64_t abortedAtStop = 0;  // operations ended by AbortAll
    };
    Stats GetStats() const;

private:
    struct Entry {
        TDbGate::Work work;
        Clock::time_point deadline;  // the next time to look at it
        Clock::time_point hard;      // its own deadline, whatever the lease
        std::function<Clock::time_point()> leaseEnd;
        FbConnection* link = nullptr;
        int stage = 0;       // 0 running, 1 cancel asked, 2 connection closed
        int cancelling = 0;  // cancels of its connection under way (outside the lock)
    };
    // A cancel decided under the lock and made after it.
    struct Cancel {
        std::uint64_t id;
        FbConnection* link;
        FbConnection::CancelKind kind;
    };

    void Run();
    void Act(std::uint64_t id, Entry& entry, std::vector<Cancel>& out);  // under mutex_
    void CutAll(std::vector<Cancel>& out);                               // under mutex_
    // Makes the cancels with the lock released, and tells their owners when done.
    void Perform(std::unique_lock<std::mutex>& lock, std::vector<Cancel>& cancels);
    // Waits until no cancel of the entry is under way; under mutex_.
    void AwaitCancels(std::unique_lock<std::mutex>& lock, std::uint64_t id);

    const std::chrono::milliseconds abortAfter_;
    // Guards everything below. A cancel is made with it released, so that one that blocks
    // holds up no other operation's start or end; its connection stays alive meanwhile
    // because its owner waits for the cancel (cancelling) before it stops watching or moves
    // to another connection, and only then lets go of it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable cancelled_;  // a cancel outside the lock has ended
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
    bool aborting_ = false;
    Clock::time_point abortAt_ = Clock::time_point::max();
    bool stop_ = false;
    Stats stats_;
    std::thread thread_;
};
