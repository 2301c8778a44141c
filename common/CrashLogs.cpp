/*
 * Keeps a table of log owners and their writers, which Add fills, Remove empties and WriteAll
 * walks at a crash.
 */
#include "common/CrashLogs.h"

#include <atomic>

namespace crashlogs {

namespace {

struct Slot {
    std::atomic<void*> owner{nullptr};
    std::atomic<Writer> writer{nullptr};
};
Slot slots[8];
std::atomic<bool> written{false};

}  // namespace

void Add(Writer writer, void* owner) noexcept {
    for (Slot& s : slots) {
        void* empty = nullptr;
        if (s.owner.compare_exchange_strong(empty, owner)) {
            // Until this store WriteAll finds a null writer and skips the slot.
            s.writer.store(writer);
            return;
        }
    }
}

void Remove(void* owner) noexcept {
    for (Slot& s : slots) {
        if (s.owner.load() != owner) continue;
        // The writer goes first: once owner is null another Add may claim the slot, and clearing
        // afterwards could wipe its writer.
        s.writer.store(nullptr);
        s.owner.store(nullptr);
    }
}

void WriteAll() noexcept {
    // A second fault while writing (or two threads crashing) must not write twice.
    if (written.exchange(true)) return;
    for (Slot& s : slots) {
        void* const owner = s.owner.load();
        const Writer writer = s.writer.load();
        if (owner && writer) writer(owner);
    }
}

}  // namespace crashlogs
