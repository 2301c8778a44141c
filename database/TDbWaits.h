// How long database operations took over the last ten seconds, each from asking for its
// turn to its end: the health check's measure of a database that answers, but slowly. A
// node whose waits grow too long leaves the balancer's rotation, so new terminals go to a
// node that serves them in time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

class TDbWaits {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kWindowSeconds = 10;

    // Any thread.
    void Record(Clock::duration took, Clock::time_point now = Clock::now());
    // The 99th percentile of the window, rounded up to the bin it falls in (10 % wide, up to some
    // 160 s); 0 without operations. Any thread.
    std::chrono::milliseconds P99(Clock::time_point now = Clock::now()) const;
    // Operations in the window.
    std::uint64_t Count(Clock::time_point now = Clock::now()) const;

private:
    // Bin k holds durations up to kFirstMs * kGrowth^k milliseconds; the last holds the rest.
    static constexpr int kBins = 150;
    struct Second {
        std::int64_t second = -1;  // which second of the steady clock it counts
        std::uint64_t total = 0;
        std::array<std::uint32_t, kBins> bins{};
    };
    static int BinOf(double ms);
    static double UpperMs(int bin);
    static std::int64_t SecondOf(Clock::time_point t);

    // Guards ring_: one slot per second of the window, reused as the seconds go by.
    mutable std::mutex mutex_;
    std::array<Second, kWindowSeconds> ring_{};
};
