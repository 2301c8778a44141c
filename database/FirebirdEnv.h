// Selects the Firebird root that the client library and the embedded engine read their
// configuration from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// How the embedded engine runs. SuperClassic lets several processes (the server, isql-fb, a
// site's own tools) open one database file at the same time; Super gives the server's
// attachments one shared page cache and no page locks between them, and the file is then
// the server's alone.
enum class EmbeddedMode { SuperClassic, Super };
// "SuperClassic" or "Super", as the settings file spells them (case does not matter).
std::optional<EmbeddedMode> ParseEmbeddedMode(const std::string& text);
const char* EmbeddedModeName(EmbeddedMode mode);

// The system's Firebird root (plugins, messages, character sets): beside the client library
// where it was loaded from, else where the build found it.
std::filesystem::path SystemFirebirdRoot();

// Where our overlay root lives: the system's Firebird files plus a firebird.conf that sets the
// engine's mode. The engine loads its plugins from the root, so it must be a folder that only
// this user can write: $KVT_FIREBIRD_ROOT when set, else $XDG_RUNTIME_DIR/kvt-firebird-root,
// else $HOME/.cache/kvt-firebird-root; in Super mode the same name with "-super".
std::filesystem::path DefaultFirebirdRoot(EmbeddedMode mode = EmbeddedMode::SuperClassic);

// Throws std::runtime_error with a message that names the folder and says what is wrong
// unless path is a real folder (not a link) owned by this user (or by root when the process
// runs as root) that no one else may write.
void CheckPrivateFolder(const std::filesystem::path& path);

// Checks the root's parent folder and the root, builds the root when it is missing or stale,
// and checks it again. Returns the root. Throws std::runtime_error on an unsafe folder or
// when the root cannot be built.
std::filesystem::path EnsureFirebirdRoot(const std::filesystem::path& root,
                                         EmbeddedMode mode = EmbeddedMode::SuperClassic);

// Unless FIREBIRD is already set (the operator's own choice), ensures our root and points
// FIREBIRD at it. Must run before the first call into the client library, because the
// library reads its configuration once. Returns the root in use.
std::string PrepareFirebirdEnvironment(EmbeddedMode mode = EmbeddedMode::SuperClassic);
