// Attach mode, the baseline of a connection storm: how fast the database takes new
// attachments when nothing else happens, and what each one costs in memory.
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/UDatabaseCore.h"
#include "tools/loadgen/ScenarioSupport.h"
#include "tools/loadgen/Scenarios.h"

namespace loadgen {

// Workers claim slot numbers from one counter, attach a core for each and park it in its slot; the
// cores stay open until memory has been read, then a second set of workers detaches them. Returns
// 1 when the parameters cannot be prepared or no attachment succeeds; a partial failure is only
// counted and still ends in a report and 0.
int RunAttach(const Options& o) {
    const std::optional<tFDbConnectionsParams> prepared = PrepareDatabaseParams(o);
    if (!prepared) return 1;
    const tFDbConnectionsParams& params = *prepared;

    const int n = o.terminals;
    // One core per attachment, as one terminal's connection has in the server; attached by
    // --connect-window threads at once, the window the terminal modes register with.
    std::vector<std::unique_ptr<TDBcore>> cores(static_cast<std::size_t>(n));
    std::atomic<int> next{0}, failures{0}, passageFailures{0};
    LatencyRecorder latency;
    std::mutex latencyMutex;  // guards latency
    const ProcStatus selfBefore = ReadProcStatus(::getpid());
    const ProcStatus dbBefore = ReadProcStatus(o.serverPid);

    // Makes one call on the given core as device firstId + i: with firstId 100, slot 3 speaks as
    // 103. A failed call is counted but leaves the core attached, and one counter takes both "PR"
    // and "SD" failures.
    const auto passage = [&](TDBcore& core, int i, const char* cmd, const char* data) {
        TMsgData msg;
        msg.IdDevice = std::int32_t(o.firstId) + i;
        msg.cmd = cmd;
        msg.data = data;
        if (!core.Prechod_Query(msg)) ++passageFailures;
    };
    auto attachAll = [&] {
        // fetch_add hands each index to exactly one worker, so the slots need no lock as long as
        // cores is not resized. A worker stops at its first number of n or above.
        for (int i; (i = next.fetch_add(1)) < n;) {
            auto core = std::make_unique<TDBcore>(params, 5);
            // The core is built before t0 and the optional first passage comes after t1, so the
            // latency covers SetDBactive alone. The passage does count in attachS, which runs
            // until the workers are joined.
            const Clock::time_point t0 = Clock::now();
            core->SetDBactive(true);
            const Clock::time_point t1 = Clock::now();
            if (!core->DBactive()) {
                ++failures;
                // The slot stays null, which the detach loop below has to allow for.
                continue;
            }
            if (o.firstPassage) passage(*core, i, "PR", "karta");
            {
                std::lock_guard l(latencyMutex);
                latency.Add(t1 - t0);
            }
            cores[std::size_t(i)] = std::move(core);
        }
    };
    const int workers = std::min(n, o.connectWindow);
    const Clock::time_point start = Clock::now();
    {
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w) threads.emplace_back(attachAll);
        for (auto& t : threads) t.join();
    }
    const double attachS = Seconds(Clock::now() - start);
    const int attached = n - failures.load();
    // Past this point attached is above zero, so the per-attachment divisions have a valid
    // divisor.
    if (attached == 0) {
        std::cerr << "kvt-loadgen: cannot open the database " << o.database << "\n";
        return 1;
    }
    // Has to come before the detach loop, while cores still holds the open attachments.
    const ProcStatus selfHeld = ReadProcStatus(::getpid());
    const ProcStatus dbHeld = ReadProcStatus(o.serverPid);

    // The attach workers left the counter at n or above; without this reset the detach workers
    // would claim nothing.
    next = 0;
    const Clock::time_point detachStart = Clock::now();
    {
        std::vector<std::thread> threads;
        // With --closing-passage each attachment makes its "SD" passage and is detached at
        // once, the order of a terminal's disconnect in the server.
        for (int w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                for (int i; (i = next.fetch_add(1)) < n;) {
                    std::unique_ptr<TDBcore>& core = cores[std::size_t(i)];
                    if (core && o.closingPassage) passage(*core, i, "SD", "");
                    core.reset();
                }
            });
        for (auto& t : threads) t.join();
    }
    const double detachS = Seconds(Clock::now() - detachStart);

    Report r("attach: " + std::to_string(n) + " attachment(s) to " + o.database + ", " +
             std::to_string(workers) + " at a time");
    r.Text("mode", "mode", "attach");
    r.Integer("terminals", "attachments", n);
    r.Integer("window", "attaching at once", workers);
    r.Integer("attached", "attached", attached);
    r.Integer("attach_failures", "failed", failures.load());
    r.Text("first_passage", "one passage on each attachment", o.firstPassage ? "yes" : "no");
    r.Integer("passage_failures", "passages that failed", passageFailures.load());
    r.Number("attach_s", "time to attach all", attachS, 3, "s");
    r.Number("attach_per_s", "attachments per second", attachS > 0 ? attached / attachS : 0.0, 1);
    r.Latency("attach", "one attach", latency);
    r.Text("closing_passage", "an \"SD\" passage on each before its detach",
           o.closingPassage ? "yes" : "no");
    r.Number(
        "detach_s",
        o.closingPassage ? "time to make the \"SD\" passages and detach all" : "time to detach all",
        detachS, 3, "s");
    // Growth is shared among successful attachments only: from 20000 to 70000 KiB with 100
    // attached gives 500.0 KiB each.
    if (selfBefore.ok && selfHeld.ok)
        r.Number("client_rss_per_attachment_kib", "this process's RSS per attachment",
                 double(selfHeld.vmRssKiB - selfBefore.vmRssKiB) / attached, 1, "KiB");
    if (dbBefore.ok && dbHeld.ok)
        r.Number("db_rss_per_attachment_kib", "database server RSS per attachment (--server-pid)",
                 double(dbHeld.vmRssKiB - dbBefore.vmRssKiB) / attached, 1, "KiB");
    r.Print(std::cout, o.json);
    return 0;
}

}  // namespace loadgen
