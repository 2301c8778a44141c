// The frame trace book under a crowd: every identifier connected, then 100,000 terminals
// leave and come back one after the other, as when a network comes and goes. Prints the
// time per Detach and per Attach with the book keeping the usual number of departed
// terminals' traces, and with it keeping every one of them. Figures only: nothing fails.
//
//   build/bench/kvt-bench-trace-book [departures, default 100000]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "protocol/FrameTrace.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kIds = 65536;  // every identifier a terminal can have
// A terminal comes back once this many others have left after it, so that nearly every
// identifier is departed at once when the book keeps them all.
constexpr std::size_t kBackAfter = kIds - 1024;

double NsPer(Clock::duration d, std::size_t n) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / double(n);
}

void Run(std::size_t kept, std::size_t departures) {
    FrameTraceBook book(kept);
    std::vector<std::shared_ptr<FrameTrace>> traces(kIds);
    for (std::size_t id = 0; id < kIds; ++id) {
        traces[id] = std::make_shared<FrameTrace>(1);
        book.Attach(std::uint16_t(id), traces[id]);
    }
    Clock::duration detach{}, attach{};
    for (std::size_t i = 0; i < departures; ++i) {
        const auto id = std::uint16_t(i % kIds);
        const auto t0 = Clock::now();
        book.Detach(id, traces[id].get());
        const auto t1 = Clock::now();
        detach += t1 - t0;
        const auto back = std::uint16_t((i + kIds - kBackAfter) % kIds);
        if (i >= kBackAfter) {
            traces[back] = std::make_shared<FrameTrace>(1);
            const auto t2 = Clock::now();
            book.Attach(back, traces[back]);
            attach += Clock::now() - t2;
        }
    }
    const std::size_t attaches = departures > kBackAfter ? departures - kBackAfter : 1;
    std::printf(
        "kept %6zu departed (%6zu at the end), %zu departures: detach %.0f ns, attach %.0f ns\n",
        kept, book.Departed(), departures, NsPer(detach, departures), NsPer(attach, attaches));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t departures = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    Run(FrameTraceBook::kKeptAfterLeaving, departures);
    Run(kIds, departures);
    return 0;
}
