// What the logs still hold in memory when the process crashes: each batched log registers a
// writer here, and the crash handler runs them all before the process dies. A fixed table
// of atomics, so that a signal handler may read it.
#pragma once

namespace crashlogs {

// Writes what owner's log has buffered; called from a signal handler, so it must not
// allocate or wait for a lock (try it, and skip the log when it is taken).
using Writer = void (*)(void* owner) noexcept;

// Registers owner's writer (ignored when the table of 8 is full) until Remove(owner).
void Add(Writer writer, void* owner) noexcept;
void Remove(void* owner) noexcept;
// Runs every registered writer, once per process.
void WriteAll() noexcept;

// Registers a writer for as long as it lives.
class Registration {
public:
    Registration(Writer writer, void* owner) noexcept : owner_(owner) { Add(writer, owner); }
    ~Registration() { Remove(owner_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    void* const owner_;
};

}  // namespace crashlogs
