// Idle mode: how many silent terminals the server holds, and what each one costs it.
#include <iostream>

#include "tools/loadgen/ScenarioSupport.h"
#include "tools/loadgen/Scenarios.h"

namespace loadgen {

namespace {

// Idle terminals only answer echo requests, which the pool does by itself.
class IdleHold : public PoolHandler {
public:
    std::int64_t unexpected = 0;
    std::int64_t disconnectDemands = 0;  // "SD" frames: the server is shutting down
    void OnFrame(Terminal&, const Frame& f, Clock::time_point) override {
        if (f.cmd == "SD")
            ++disconnectDemands;
        else
            ++unexpected;
    }
};

}  // namespace

int RunIdle(const Options& o) {
    const ProcStatus before = ReadProcStatus(o.serverPid);
    const ProcStatus dbBefore = ReadProcStatus(o.dbPid);
    IdleHold hold;
    TerminalPool pool(MakePoolConfig(o), hold);
    if (!RegisterAll(pool, o)) return 1;
    // A script that acts on the held terminals (a signal to the server, say) waits for this.
    std::cerr << "kvt-loadgen: " << pool.Counters().registered << " terminal(s) registered, holding"
              << std::endl;
    const ProcStatus registered = ReadProcStatus(o.serverPid);
    const std::int64_t closedAtRegistration = pool.Counters().closedByPeer;

    const auto holdEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(o.holdS));
    const ProcStatus dbRegistered = ReadProcStatus(o.dbPid);
    // The hold ends early when the server has closed every link (it was shut down).
    pool.Run(holdEnd, [&pool] { return pool.Open() == 0; });
    const ProcStatus held = ReadProcStatus(o.serverPid);
    const PoolCounters& c = pool.Counters();

    Report r("idle: " + std::to_string(o.terminals) + " terminal(s) held " + Fixed(o.holdS, 1) +
             " s on 127.0.0.1:" + std::to_string(o.port));
    r.Text("mode", "mode", "idle");
    r.Integer("terminals", "terminals", o.terminals);
    r.Number("hold_s", "hold", o.holdS, 1, "s");
    AddLinkFigures(r, c);
    r.Integer("dropped", "registered terminals dropped by the server during the hold",
              c.closedByPeer - closedAtRegistration);
    r.Integer("still_open", "terminals connected at the end of the hold",
              std::int64_t(pool.Open()));
    r.Integer("unexpected_frames", "frames other than echo requests and SD", hold.unexpected);
    r.Integer("sd_demands", "disconnect demands (SD) received", hold.disconnectDemands);
    AddServerFigures(r, "server_before", "before connecting", before);
    AddServerFigures(r, "server_registered", "all registered", registered);
    AddServerFigures(r, "server", "end of the hold", held);
    const auto heldOpen = std::int64_t(pool.Open());
    if (before.ok && held.ok && c.registered > 0 && heldOpen == 0) {
        // Nothing was held at the end: a cost per terminal would be the server's whole growth.
        r.Text("per_terminal_note", "cost per held terminal",
               "absent: the server closed every link during the hold");
    } else if (before.ok && held.ok && c.registered > 0) {
        r.Number("rss_per_terminal_kib", "server RSS per held terminal (VmRSS growth)",
                 double(held.vmRssKiB - before.vmRssKiB) / double(heldOpen), 1, "KiB");
        r.Number("threads_per_terminal", "server threads per held terminal",
                 double(held.threads - before.threads) / double(heldOpen), 3);
    }
    if (dbBefore.ok && dbRegistered.ok && c.registered > 0) {
        AddServerFigures(r, "db_registered", "database server, all registered", dbRegistered);
        r.Number("db_rss_per_terminal_kib", "database server RSS per registered terminal",
                 double(dbRegistered.vmRssKiB - dbBefore.vmRssKiB) / double(c.registered), 1,
                 "KiB");
    }
    CloseAndSettle(pool, o, before, r);
    r.Print(std::cout, o.json);
    return 0;
}

}  // namespace loadgen
