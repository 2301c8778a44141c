// Passages that arrive within a few milliseconds of each other share one transaction and so
// one commit: the disk forces its pages once for the batch instead of once per passage. This
// keeps the batches that take passages and wakes their passages when a batch has ended; the
// database work is its leader's (TDBcore), the passage that opened the batch.
//
// A batch takes passages from its opening while its leader waits for its turn (a lane, an
// attachment) and runs its own passage, and then until its window has passed (or it is
// full). Without a window a passage that finds no commit running commits at once, alone,
// and those that arrive while a commit runs fill the next batch, which commits as soon as
// that one ends: nothing waits at light load, and under load batches grow with the time a
// commit takes. A window adds a wait for more. Closing passages have batches of their own,
// because they queue ahead of the others; they batch also where the others do not.
//
// Lanes bound how many batches run at once. A batch that waits for a lane grows meanwhile, so
// fewer lanes mean fewer, fuller commits. The embedded engine runs in this process and a batch
// keeps one core busy while its commit waits for the disk; batches side by side there only
// split the passages over more commits (and, in SuperClassic, pass pages from one attachment's
// cache to another's). A server works in a process of its own and gains from several.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "database/TDbGate.h"
#include "database/UDatabaseCore.h"

// One passage of a batch: what its terminal sent, and once the batch has ended how it ended
// and what to send back.
struct BatchEntry {
    TDBcore* core = nullptr;  // the terminal's core: its log tells of a failure
    TMsgData* msg = nullptr;
    TPassageOptions options;
    TDbOutcome outcome = TDbOutcome::Failed;
    TMsgData sent;  // what the terminal sent: a passage run again sends the same
    PassageKey key;
    // Waiting to run; ran in the transaction that is open (done once it commits); settled.
    enum class State { Waiting, Ran, Settled } state = State::Waiting;
};

class PassageBatch {
public:
    std::chrono::steady_clock::time_point Opened() const { return opened_; }

private:
    friend class PassageBatches;
    std::chrono::steady_clock::time_point opened_;
    std::vector<BatchEntry*> joined_;  // not yet taken by the leader
    std::size_t size_ = 1;             // its passages so far, the leader's included
    bool open_ = true;                 // takes passages
    bool ended_ = false;               // every outcome is set
    std::condition_variable arrived_;  // the leader's: a passage joined
    std::condition_variable done_;     // the passages': the batch has ended
};

class PassageBatches {
public:
    using Clock = std::chrono::steady_clock;

    // window: how long a batch takes passages beyond what arrives while it waits for its
    // turn (0: nothing beyond; none: only closing passages batch, every other commits
    // alone); most: how many it takes at most; lanes: how many batches run at once (0: as
    // many as there are attachments).
    PassageBatches(std::optional<std::chrono::milliseconds> window, std::size_t most,
                   int lanes = 0);
    PassageBatches(const PassageBatches&) = delete;
    PassageBatches& operator=(const PassageBatches&) = delete;

    std::chrono::milliseconds Window() const { return window_; }
    // Every passage batches, not only the closing ones.
    bool AllPassages() const { return allPassages_; }
    // What a leader enters before it waits for an attachment; nullptr without a bound.
    TDbGate* Lanes() { return lanes_.get(); }

    // Joins the open batch of its kind and waits until that batch has ended: nullptr, with
    // the entry's outcome set. Or, with no batch open, opens one: the caller leads it.
    std::shared_ptr<PassageBatch> JoinOrLead(BatchEntry& entry, bool closing);
    // The leader's: the passages that joined since its last call. With none, waits for one
    // until the window has passed; from then on the batch takes no one, and an empty answer
    // means that none is left.
    std::vector<BatchEntry*> Take(PassageBatch& batch);
    // Stops the batch taking passages now and gives the ones not taken yet (the leader
    // cannot run the batch).
    std::vector<BatchEntry*> Close(PassageBatch& batch);
    // Stops a batch that nobody joined and says so; false (and nothing changes) when
    // somebody has: the leader whose terminal has gone leads on for them.
    bool CloseIfAlone(PassageBatch& batch);
    // Every outcome of the batch is set: its passages go on.
    void End(PassageBatch& batch);

    struct Stats {
        std::uint64_t batches = 0;
        std::uint64_t passages = 0;
        std::size_t largest = 0;
    };
    Stats GetStats() const;

private:
    void CloseLocked(PassageBatch& batch);

    const std::chrono::milliseconds window_;
    const bool allPassages_;
    const std::size_t most_;
    const std::unique_ptr<TDbGate> lanes_;
    // Guards every batch's fields, open_ and stats_. Taken after a core's FMutextDB, never
    // with the pool's or the gate's lock.
    mutable std::mutex mutex_;
    std::shared_ptr<PassageBatch> open_[2];  // the batch that takes passages: others, closing ones
    Stats stats_;
};
