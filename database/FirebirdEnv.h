// Selects the Firebird root that the client library and the embedded engine read their
// configuration from.
#pragma once

#include <string>

// Path of the shared overlay root: the system's Firebird files plus a firebird.conf that
// sets ServerMode = SuperClassic, so that several processes (the server, isql-fb, a site's
// own tools) can open one embedded database file at the same time.
inline constexpr const char* kFirebirdOverlayRoot = "/tmp/kvt-firebird-root";

// Unless FIREBIRD is already set, creates the overlay root when it is missing or broken and
// points FIREBIRD at it. Must run before the first call into the client library, because the
// library reads its configuration once. Returns the root in use. Throws std::runtime_error
// when the overlay cannot be built.
std::string PrepareFirebirdEnvironment();
