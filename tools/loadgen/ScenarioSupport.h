// Steps that the terminal modes share: registering the pool, the server's figures and the
// orderly end of a run.
#pragma once

#include <optional>
#include <string>

#include "database/UDatabaseCore.h"

#include "tools/loadgen/Options.h"
#include "tools/loadgen/ProcStatus.h"
#include "tools/loadgen/Report.h"
#include "tools/loadgen/TerminalPool.h"

namespace loadgen {

// Sets up the embedded engine's root in the chosen mode; false (said on stderr) when it cannot.
bool PrepareEngine(const Options& o);
// The database modes' settings from the options, after the embedded engine's environment is
// prepared; nothing, with a message on stderr, when that fails.
std::optional<tFDbConnectionsParams> PrepareDatabaseParams(const Options& o);

PoolConfig MakePoolConfig(const Options& o);

// Connects and registers every terminal. False, with a message on stderr, when none could
// register: the server is not there or refuses everyone.
bool RegisterAll(TerminalPool& pool, const Options& o);

// Seconds from the first connect to the last registration answer.
double RegistrationSeconds(const PoolCounters& c);

// Registration and link figures of the pool.
void AddLinkFigures(Report& r, const PoolCounters& c);

// The server's memory and threads, when --server-pid was given.
void AddServerFigures(Report& r, const std::string& prefix, const std::string& label,
                      const ProcStatus& s);

// Closes every link and, with --server-pid, waits (at most two minutes) until the server
// is back to its thread count before the run; reports how long that took.
void CloseAndSettle(TerminalPool& pool, const Options& o, const ProcStatus& before, Report& r);

}  // namespace loadgen
