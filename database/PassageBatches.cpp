/*
 * Makes one thread of each batch its leader and parks the others until the batch ends, with one
 * mutex over all the state. JoinOrLead decides which a caller becomes; a leader drains the joiners
 * with Take or Close. Once anyone has joined, it must finish with End, because nothing else wakes
 * them.
 */
#include "database/PassageBatches.h"

#include <algorithm>
#include <utility>

PassageBatches::PassageBatches(std::optional<std::chrono::milliseconds> window, std::size_t most,
                               int lanes)
    : window_(
          std::max(window.value_or(std::chrono::milliseconds(0)), std::chrono::milliseconds(0))),
      allPassages_(window.has_value()),
      most_(std::max<std::size_t>(most, 1)),
      // A lane is held by a batch that runs or waits for an attachment, never by one that
      // waits for a page: no stall to relieve.
      lanes_(lanes > 0 ? std::make_unique<TDbGate>(lanes, TDbGate::kNeverRelieve) : nullptr) {}

std::shared_ptr<PassageBatch> PassageBatches::JoinOrLead(BatchEntry& entry, bool closing) {
    std::unique_lock l(mutex_);
    std::shared_ptr<PassageBatch>& slot = open_[closing ? 1 : 0];
    if (slot && slot->open_) {
        // The copy keeps the batch alive during the wait, since CloseLocked empties the slot, here
        // when the batch is full.
        const std::shared_ptr<PassageBatch> batch = slot;
        batch->joined_.push_back(&entry);
        if (++batch->size_ >= most_) CloseLocked(*batch);
        batch->arrived_.notify_one();
        batch->done_.wait(l, [&] { return batch->ended_; });
        return nullptr;
    }
    slot = std::make_shared<PassageBatch>();
    slot->opened_ = Clock::now();
    return slot;
}

std::vector<BatchEntry*> PassageBatches::Take(PassageBatch& batch) {
    std::unique_lock l(mutex_);
    batch.arrived_.wait_until(l, batch.opened_ + window_,
                              [&] { return !batch.joined_.empty() || !batch.open_; });
    // With a 5 ms window, a joiner after 2 ms is handed over and the batch stays open; a call that
    // gets here after 5 ms closes it and takes the last joiners under the same lock.
    if (Clock::now() >= batch.opened_ + window_) CloseLocked(batch);
    return std::exchange(batch.joined_, {});
}

std::vector<BatchEntry*> PassageBatches::Close(PassageBatch& batch) {
    std::lock_guard l(mutex_);
    CloseLocked(batch);
    return std::exchange(batch.joined_, {});
}

bool PassageBatches::CloseIfAlone(PassageBatch& batch) {
    std::lock_guard l(mutex_);
    if (batch.size_ > 1) return false;
    CloseLocked(batch);
    return true;
}

void PassageBatches::End(PassageBatch& batch) {
    {
        std::lock_guard l(mutex_);
        CloseLocked(batch);
        batch.ended_ = true;
        ++stats_.batches;
        stats_.passages += batch.size_;
        stats_.largest = std::max(stats_.largest, batch.size_);
    }
    batch.done_.notify_all();
}

PassageBatches::Stats PassageBatches::GetStats() const {
    std::lock_guard l(mutex_);
    return stats_;
}

void PassageBatches::CloseLocked(PassageBatch& batch) {
    batch.open_ = false;
    // A full batch may already have a successor in its slot, which must stay.
    for (std::shared_ptr<PassageBatch>& slot : open_)
        if (slot.get() == &batch) slot.reset();
}
