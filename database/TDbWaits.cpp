/*
 * Sorts operation times into geometric bins, kept apart for each second, so that a percentile
 * needs no list of single times. Record writes to the slot of the current second; Count and P99
 * add up the slots still inside the window and change nothing. All three use ring_ under mutex_.
 */
#include "database/TDbWaits.h"

#include <cmath>

namespace {
constexpr double kFirstMs = 0.1;
constexpr double kGrowth = 1.1;
}  // namespace

std::int64_t TDbWaits::SecondOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int TDbWaits::BinOf(double ms) {
    // Also keeps zero away from the logarithm below.
    if (ms <= kFirstMs) return 0;
    // 1 ms gives log(10) / log(1.1) = 24.16, so bin 25, whose upper bound is about 1.08 ms.
    const int bin = int(std::ceil(std::log(ms / kFirstMs) / std::log(kGrowth)));
    return bin >= kBins ? kBins - 1 : bin;
}

double TDbWaits::UpperMs(int bin) {
    return kFirstMs * std::pow(kGrowth, bin);
}

void TDbWaits::Record(Clock::duration took, Clock::time_point now) {
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    const std::int64_t second = SecondOf(now);
    std::lock_guard lock(mutex_);
    Second& slot = ring_[std::size_t(second % kWindowSeconds)];
    // A slot left from an earlier round is cleared first: second 123 takes slot 3 over from 113.
    if (slot.second != second) slot = Second{second};
    ++slot.total;
    ++slot.bins[std::size_t(BinOf(ms))];
}

std::uint64_t TDbWaits::Count(Clock::time_point now) const {
    const std::int64_t second = SecondOf(now);
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const Second& s : ring_)
        if (s.second > second - kWindowSeconds && s.second <= second) total += s.total;
    return total;
}

std::chrono::milliseconds TDbWaits::P99(Clock::time_point now) const {
    const std::int64_t second = SecondOf(now);
    std::array<std::uint64_t, kBins> bins{};
    std::uint64_t total = 0;
    {
        std::lock_guard lock(mutex_);
        for (const Second& s : ring_) {
            if (s.second <= second - kWindowSeconds || s.second > second) continue;
            total += s.total;
            for (int i = 0; i < kBins; ++i) bins[std::size_t(i)] += s.bins[std::size_t(i)];
        }
    }
    if (total == 0) return std::chrono::milliseconds(0);
    // The smallest bin below which at least 99 % of the operations lie.
    const std::uint64_t rank = total - total / 100;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBins; ++i) {
        seen += bins[std::size_t(i)];
        // With 250 operations rank is 248; below 100 it equals total, so the slowest one decides.
        if (seen >= rank) return std::chrono::milliseconds(std::int64_t(std::ceil(UpperMs(i))));
    }
    return std::chrono::milliseconds(std::int64_t(std::ceil(UpperMs(kBins - 1))));
}
