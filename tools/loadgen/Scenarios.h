// The four modes of kvt-loadgen. Each prints a readable summary and, when asked, one JSON
// line; each returns the program's exit status.
#pragma once

#include "tools/loadgen/Options.h"

namespace loadgen {

// Setup failures (no connection, no database) are reported on stderr with status 1.
int RunRelay(const Options& options);
int RunIdle(const Options& options);
int RunEvents(const Options& options);
int RunDirect(const Options& options);
int RunAttach(const Options& options);

}  // namespace loadgen
