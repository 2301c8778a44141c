// Counters of the server's work, for monitoring. Connection threads and the tick write them,
// any thread reads them. Every field is atomic and no lock is taken, so a reader may see one
// counter a step ahead of another; each counter on its own is exact.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

// A histogram with fixed upper bounds (seconds), filled without a lock.
class AtomicHistogram {
public:
    explicit AtomicHistogram(std::vector<double> upperBounds);

    void Observe(std::chrono::microseconds duration);

    struct Snapshot {
        std::vector<double> upperBounds;    // the +Inf bucket is implied after the last
        std::vector<std::uint64_t> counts;  // per bucket (not cumulative), one more than bounds
        std::uint64_t count = 0;
        double sumSeconds = 0;
    };
    Snapshot Take() const;

private:
    const std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
    std::atomic<std::uint64_t> sumMicros_{0};
};

// How one passage ended.
enum class PassageOutcome : int {
    Answered,         // the database's answer went back to the terminal
    Refused,          // the database answered "ER": nothing is sent back
    NoAnswer,         // the database answered nothing to send
    DatabaseFailure,  // the call failed for good after its retries
    SendFailure,      // the answer could not be written to the terminal
};
inline constexpr int kPassageOutcomes = 5;
const char* PassageOutcomeName(PassageOutcome outcome);

class TServerStats {
public:
    TServerStats();

    void CountPassage(PassageOutcome outcome, std::chrono::microseconds latency);
    std::uint64_t Passages(PassageOutcome outcome) const;

    AtomicHistogram passageLatency;
    AtomicHistogram tickDuration;
    std::atomic<std::uint64_t> plannedEventsDelivered{0};
    std::atomic<std::uint64_t> serverLogWriteFailures{0};
    // Ticks that found the previous check for planned events still out at the database.
    std::atomic<std::uint64_t> tickChecksSkipped{0};
    // Planned-event fetches not queued because the terminal's previous one had not ended.
    std::atomic<std::uint64_t> plannedFetchesSkipped{0};

private:
    std::atomic<std::uint64_t> passages_[kPassageOutcomes]{};
};

// Times one passage and counts it with the outcome it holds when it goes out of scope.
class PassageRecord {
public:
    explicit PassageRecord(TServerStats* stats)
        : stats_(stats), started_(std::chrono::steady_clock::now()) {}
    ~PassageRecord();
    PassageRecord(const PassageRecord&) = delete;
    PassageRecord& operator=(const PassageRecord&) = delete;

    PassageOutcome outcome = PassageOutcome::SendFailure;

private:
    TServerStats* const stats_;
    const std::chrono::steady_clock::time_point started_;
};
