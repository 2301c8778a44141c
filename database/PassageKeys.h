// The key of every passage, written in the passage's own transaction (db/passage-keys.sql).
// A commit whose answer was lost with the connection has an unknown outcome, not a failed
// one: the key, looked up after reattaching, tells whether it committed, and with what
// answer, so that a passage is never journaled twice and the terminal gets what was
// journaled.
#pragma once

#include <cstdint>
#include <string>

#include "database/FbAccess.h"
#include "database/UDatabaseCore.h"

namespace passage_keys {

// The table's name, as a site's own database must have it (db/passage-keys.sql).
inline constexpr const char* kScript = "db/passage-keys.sql";

// Whether the database has the table: asked once per database in this process, then
// remembered (a table added while the server runs counts from its next start).
bool Available(FbConnection& link, FbTransaction& transaction, const std::string& database);
// Writes the key with the answer in the passage's transaction. An FbError with DuplicateKey
// means that this passage committed before; with LockConflict, that a transaction still open
// holds it (a commit of this passage under way).
void Write(FbConnection& link, FbTransaction& transaction, const PassageKey& key,
           std::int32_t device, const TMsgData& answer, bool keep);
// True when the passage committed; answer then holds what was committed.
bool Find(FbConnection& link, FbTransaction& transaction, const PassageKey& key, TMsgData& answer);
// Deletes the keys older than a day; how many.
std::uint64_t Purge(FbConnection& link, FbTransaction& transaction);

}  // namespace passage_keys
