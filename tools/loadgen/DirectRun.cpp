// Direct mode, the baseline: the server's per-passage database call without the server.
// Each thread owns one database core, as each terminal's connection does in the server.
#include <atomic>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/UDatabaseCore.h"
#include "tools/loadgen/ScenarioSupport.h"
#include "tools/loadgen/Scenarios.h"

namespace loadgen {

namespace {

// Two latches bracket the start: attached tells the main thread that attachFailures is final, and
// start tells the workers that startAt and stopAt are written. The latches order those accesses,
// so the two time points can be plain fields.
struct Shared {
    explicit Shared(int threads) : attached(threads), start(1) {}
    std::latch attached;  // every thread has tried to attach
    std::latch start;     // the main thread has taken the start time
    std::atomic<int> attachFailures{0};
    std::atomic<std::int64_t> claimed{0};
    Clock::time_point startAt{}, stopAt{};
};

// One per thread, written during the run and merged only after the join, so the plain counters
// need no lock. The atomic makes it immovable, hence the unique_ptr that holds it.
struct WorkerResult {
    LatencyRecorder latency;
    std::int64_t answered = 0, failures = 0, mismatches = 0, noRow = 0;
    Clock::time_point lastAnswer{};
    std::atomic<std::int64_t> lockRetries{0};
};

void Worker(const Options& o, const tFDbConnectionsParams& params, int index, int threads,
            Shared& shared, WorkerResult& result) {
    TDBcore core(params, 5);
    // Installed before SetDBactive, so matching messages logged while attaching are counted too.
    core.SetOnLog([&result](void*, const std::string& text, std::uint32_t) {
        if (text.find("Repeat Lock Conflict") != std::string::npos) ++result.lockRetries;
    });
    core.SetDBactive(true);
    const bool ok = core.DBactive();
    if (!ok) ++shared.attachFailures;
    // Counted down on failure as well; otherwise the main thread would wait forever for this one.
    shared.attached.count_down();
    shared.start.wait();
    if (!ok) return;

    const std::int32_t id = std::int32_t(o.firstId) + index;
    const auto rate = std::chrono::milliseconds(o.rateMs);
    // Paced threads start spread over one period, like the relay's terminals.
    Clock::time_point next = shared.startAt + rate * index / threads;
    for (;;) {
        if (rate.count() > 0) std::this_thread::sleep_until(next);
        const Clock::time_point t0 = Clock::now();
        // Checked after the sleep and before a number is claimed, so no call starts at or past
        // stopAt, but one already running is allowed to finish.
        if (t0 >= shared.stopAt) break;
        // Numbers start at 1 and are shared by all threads: with a count of 10, claims 1 to 10
        // make a call and claim 11 ends its thread. A failed call uses up its number too.
        const std::int64_t n = shared.claimed.fetch_add(1) + 1;
        if (o.count > 0 && n > o.count) break;
        TMsgData msg;
        msg.IdDevice = id;
        msg.cmd = "PR";
        msg.data = "karta " + std::to_string(n);
        // Built before the call because the answer comes back in msg, replacing the request text
        // it is compared with.
        const std::string expected = "Příchod: " + msg.data;
        const bool answered = core.Prechod_Query(msg);
        const Clock::time_point t1 = Clock::now();
        if (!answered) {
            ++result.failures;
        } else {
            ++result.answered;
            result.latency.Add(t1 - t0);
            result.lastAnswer = t1;
            // The two checks are independent, so one answer can count both as no row and as a
            // mismatch.
            if (msg.IdDevice < 0) ++result.noRow;
            if (msg.cmd != "OK" || msg.data != expected) ++result.mismatches;
        }
        // The period runs from the actual start of the call. At 100 ms, a call of 30 ms is
        // followed at 100 and one of 140 ms at 140, so missed periods are not made up in a burst.
        // At rate 0 the next call follows at once.
        next = std::max(t1, t0 + rate);
    }
}

}  // namespace

int RunDirect(const Options& o) {
    const std::optional<tFDbConnectionsParams> prepared = PrepareDatabaseParams(o);
    if (!prepared) return 1;
    const tFDbConnectionsParams& params = *prepared;

    const int n = o.terminals;
    Shared shared(n);
    std::vector<std::unique_ptr<WorkerResult>> results;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) results.push_back(std::make_unique<WorkerResult>());
    for (int i = 0; i < n; ++i)
        threads.emplace_back(Worker, std::cref(o), std::cref(params), i, n, std::ref(shared),
                             std::ref(*results[std::size_t(i)]));
    shared.attached.wait();
    const int failures = shared.attachFailures.load();
    shared.startAt = Clock::now();
    shared.stopAt = shared.startAt + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(o.durationS));
    // Released even when every attach failed, since the workers wait here before they return and
    // the joins below depend on it.
    shared.start.count_down();
    for (std::thread& t : threads) t.join();
    if (failures == n) {
        std::cerr << "kvt-loadgen: cannot open the database " << o.database << "\n";
        return 1;
    }

    LatencyRecorder latency;
    std::int64_t answered = 0, dbFailures = 0, mismatches = 0, noRow = 0, retries = 0;
    // Starting from startAt makes threads without an answer, whose lastAnswer is still the
    // default, drop out of the maximum. The measured time thus ends at the last answer, not at
    // stopAt, and is 0 if nothing was answered.
    Clock::time_point last = shared.startAt;
    for (const auto& r : results) {
        latency.Merge(r->latency);
        answered += r->answered;
        dbFailures += r->failures;
        mismatches += r->mismatches;
        noRow += r->noRow;
        retries += r->lockRetries.load();
        last = std::max(last, r->lastAnswer);
    }
    const double elapsed = Seconds(last - shared.startAt);

    Report r("direct: " + std::to_string(n) + " thread(s), each with its own attachment to " +
             o.database +
             (o.rateMs > 0 ? ", one call every " + std::to_string(o.rateMs) + " ms each"
                           : ", closed loop"));
    r.Text("mode", "mode", "direct");
    r.Integer("terminals", "threads (attachments)", n);
    r.Integer("rate_ms", "pause between calls", o.rateMs, "ms");
    r.Number("elapsed_s", "measured time", elapsed, 3, "s");
    r.Integer("passages", "calls answered", answered);
    r.Number("passages_per_s", "calls per second", elapsed > 0 ? answered / elapsed : 0.0, 1);
    r.Latency("latency", "latency", latency);
    r.Integer("attach_failures", "threads that could not attach", failures);
    r.Integer("db_failures", "calls failed after the retry budget", dbFailures);
    r.Integer("lock_retries", "lock-conflict retries", retries);
    r.Integer("mismatches", "answers other than the expected one", mismatches);
    r.Integer("no_row", "calls answered with no row", noRow);
    r.Print(std::cout, o.json);
    return 0;
}

}  // namespace loadgen
