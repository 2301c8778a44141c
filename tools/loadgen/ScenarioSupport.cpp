/*
 * Turns the parsed options into engine, database and pool settings, drives a terminal pool until
 * registration is over, and writes link and server figures into a report. Failures come back as
 * false or an empty optional after a line on stderr, so the caller decides how to go on.
 * CloseAndSettle compares against a ProcStatus reading from before the run, so that reading has to
 * be taken before the terminals connect.
 */
#include "tools/loadgen/ScenarioSupport.h"

#include <iostream>

#include "database/FirebirdEnv.h"

namespace loadgen {

bool PrepareEngine(const Options& o) {
    try {
        PrepareFirebirdEnvironment(o.embeddedMode);
        return true;
    } catch (const std::exception& e) {
        std::cerr << "kvt-loadgen: " << e.what() << "\n";
        return false;
    }
}

std::optional<tFDbConnectionsParams> PrepareDatabaseParams(const Options& o) {
    if (!PrepareEngine(o)) return std::nullopt;
    tFDbConnectionsParams params;
    params.DatabasePath = o.database;
    params.DbUserName = o.dbUser;
    params.DbPassword = o.dbPassword;
    params.DbCharSet = o.dbCharSet;
    return params;
}

namespace {
// In seconds. The unit text in CloseAndSettle spells out the same 120, so the two must change
// together.
constexpr double kSettleTimeoutS = 120.0;
}

// registerData is not set here and keeps the PoolConfig default.
PoolConfig MakePoolConfig(const Options& o) {
    PoolConfig c;
    c.port = o.port;
    c.terminals = o.terminals;
    c.firstId = o.firstId;
    c.connectWindow = o.connectWindow;
    c.setupTimeoutMs = o.timeoutMs;
    return c;
}

bool RegisterAll(TerminalPool& pool, const Options& o) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(Options::kMaxSeconds));
    // The deadline is only an outer bound: the pool closes a terminal whose setup exceeds
    // setupTimeoutMs, so SetupFinished comes true even when the server stays silent.
    pool.Run(deadline, [&] { return pool.SetupFinished(); });
    // One registered terminal is enough: with 3 of 10 the run goes on, and the 7 failures appear
    // in AddLinkFigures.
    if (pool.Counters().registered > 0) return true;
    const PoolCounters& c = pool.Counters();
    std::cerr << "kvt-loadgen: no terminal could register with 127.0.0.1:" << o.port
              << " (connect failures " << c.connectFailures << ", refused " << c.refused
              << ", timeouts " << c.setupTimeouts << ")\n";
    return false;
}

double RegistrationSeconds(const PoolCounters& c) {
    // lastRegistered still holds the clock's epoch in this case, and the subtraction would give a
    // negative time.
    if (c.registered == 0) return 0.0;
    return Seconds(c.lastRegistered - c.firstConnect);
}

void AddLinkFigures(Report& r, const PoolCounters& c) {
    r.Integer("registered", "terminals registered", c.registered);
    r.Number("registration_s", "registration time (first connect to last answer)",
             RegistrationSeconds(c), 3, "s");
    r.Integer("connect_failures", "connect failures", c.connectFailures);
    r.Integer("refused", "registrations refused or closed", c.refused);
    r.Integer("setup_timeouts", "registration timeouts", c.setupTimeouts);
    r.Integer("closed_by_server", "links closed by the server after registration", c.closedByPeer);
    r.Integer("broken_streams", "links with an unreadable frame length", c.brokenStreams);
    r.Integer("echo_requests", "echo requests answered", c.echoRequests);
}

void AddServerFigures(Report& r, const std::string& prefix, const std::string& label,
                      const ProcStatus& s) {
    // Without a valid reading the fields are left out altogether rather than reported as zeros.
    if (!s.ok) return;
    r.Integer(prefix + "_rss_kib", label + ": server VmRSS", s.vmRssKiB, "KiB");
    r.Integer(prefix + "_hwm_kib", label + ": server VmHWM", s.vmHwmKiB, "KiB");
    r.Integer(prefix + "_threads", label + ": server threads", s.threads);
}

void CloseAndSettle(TerminalPool& pool, const Options& o, const ProcStatus& before, Report& r) {
    pool.CloseAll();
    // Without a thread count from before the run there is nothing to wait for, but the links are
    // closed all the same.
    if (!before.ok) return;
    const double waited = WaitForThreadsAtMost(o.serverPid, before.threads, kSettleTimeoutS);
    r.Number("server_settle_s", "server back to its threads before the run after", waited, 3,
             waited < 0 ? "s (not within 120 s)" : "s");
}

}  // namespace loadgen
