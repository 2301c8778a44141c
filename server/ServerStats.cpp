/*
 * Counts passages by outcome and sorts durations into histogram buckets, using relaxed atomics. A
 * PassageRecord going out of scope calls CountPassage, which bumps the outcome's counter and feeds
 * passageLatency. Readers copy a histogram out with Take while writers go on.
 */
#include "server/ServerStats.h"

#include <algorithm>

// The bounds must ascend for the binary search in Observe. The size comes from bounds_,
// initialized first, since upperBounds has been moved from by then.
AtomicHistogram::AtomicHistogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void AtomicHistogram::Observe(std::chrono::microseconds duration) {
    const double seconds = double(duration.count()) / 1e6;
    // A bound belongs to its own bucket: with bounds 0.0005, 0.001, 0.002, 1000 us lands in bucket
    // 1 and 1001 us in bucket 2. Beyond the last bound, the extra bucket takes it.
    const auto it = std::lower_bound(bounds_.begin(), bounds_.end(), seconds);
    buckets_[std::size_t(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds 0 here, as the unsigned cast would otherwise wrap to a huge sum.
    sumMicros_.fetch_add(std::uint64_t(std::max<std::int64_t>(0, duration.count())),
                         std::memory_order_relaxed);
}

AtomicHistogram::Snapshot AtomicHistogram::Take() const {
    Snapshot s;
    s.upperBounds = bounds_;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        s.counts.push_back(buckets_[i].load(std::memory_order_relaxed));
        // Totalled from the loaded values, so count matches counts even during an Observe;
        // sumSeconds may not.
        s.count += s.counts.back();
    }
    s.sumSeconds = double(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
    return s;
}

const char* PassageOutcomeName(PassageOutcome outcome) {
    switch (outcome) {
        case PassageOutcome::Answered:
            return "answered";
        case PassageOutcome::Refused:
            return "refused";
        case PassageOutcome::NoAnswer:
            return "no_answer";
        case PassageOutcome::DatabaseFailure:
            return "database_failure";
        case PassageOutcome::SendFailure:
            return "send_failure";
    }
    return "unknown";
}

TServerStats::TServerStats()
    // A passage costs about a millisecond on a local database; the tail reaches the retry
    // budget and lock waits.
    : passageLatency({0.0005, 0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}),
      tickDuration({0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5}) {}

void TServerStats::CountPassage(PassageOutcome outcome, std::chrono::microseconds latency) {
    // The enum value is the index, so outcomes must stay within 0 to kPassageOutcomes - 1.
    passages_[int(outcome)].fetch_add(1, std::memory_order_relaxed);
    passageLatency.Observe(latency);
}

std::uint64_t TServerStats::Passages(PassageOutcome outcome) const {
    return passages_[int(outcome)].load(std::memory_order_relaxed);
}

PassageRecord::~PassageRecord() {
    // With null stats nothing is counted. A scope left early, by an exception too, counts as
    // SendFailure unless outcome was set.
    if (stats_)
        stats_->CountPassage(outcome, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - started_));
}
