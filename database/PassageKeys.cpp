/*
 * Stores each passage's key beside its answer and reads it back when the outcome of a commit is in
 * doubt. Write and Find both put this process's incarnation in front of the link and sequence
 * number, so Find sees only keys that the same process wrote. Available tells whether the table
 * exists, and Purge deletes old rows.
 */
#include "database/PassageKeys.h"

#include <map>
#include <mutex>

#include "common/Incarnation.h"

namespace passage_keys {
namespace {

constexpr const char* kExistsSql =
    "SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KVT_PASSAGE_KEY'";
constexpr const char* kWriteSql =
    "INSERT INTO kvt_passage_key (incarnation, link, seq, device_id, answered, cmd, data, stav) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Read back through a cast: the texts are kept as blobs, so that no answer is too long to
// keep; one longer than the cast fails the read, and the passage is still known to have
// committed.
constexpr const char* kFindSql =
    "SELECT answered, cmd, CAST(data AS VARCHAR(8000) CHARACTER SET UTF8), "
    "CAST(stav AS VARCHAR(1000) CHARACTER SET UTF8) FROM kvt_passage_key "
    "WHERE incarnation = ? AND link = ? AND seq = ?";
constexpr const char* kPurgeSql =
    "EXECUTE BLOCK RETURNS (deleted INTEGER) AS BEGIN "
    "  DELETE FROM kvt_passage_key WHERE written < DATEADD(-1 DAY TO CURRENT_TIMESTAMP); "
    "  deleted = ROW_COUNT; SUSPEND; END";

// Guards known: what each database of this process said about the table.
std::mutex knownMutex;
std::map<std::string, bool> known;

}  // namespace

// The query runs without the lock, so a slow database holds up no thread that asks about another
// one. Two threads may both query the same database at first. If the query throws, nothing is
// remembered and the next call asks again.
bool Available(FbConnection& link, FbTransaction& transaction, const std::string& database) {
    {
        std::lock_guard lock(knownMutex);
        if (const auto it = known.find(database); it != known.end()) return it->second;
    }
    FbStatement exists(link, transaction);
    exists.Prepare(kExistsSql);
    exists.Execute();
    const bool found = !exists.Eof();
    exists.Close();
    std::lock_guard lock(knownMutex);
    known[database] = found;
    return found;
}

void Write(FbConnection& link, FbTransaction& transaction, const PassageKey& key,
           std::int32_t device, const TMsgData& answer, bool keep) {
    FbStatement write(link, transaction);
    if (keep)
        write.PrepareKept(kWriteSql);
    else
        write.Prepare(kWriteSql);
    // A negative IdDevice is kept as answered = 0, and Find turns that back into -1.
    const bool row = answer.IdDevice >= 0;
    write.Execute({ProcessIncarnation(), key.link, key.seq, device, std::int32_t(row ? 1 : 0),
                   answer.cmd, answer.data, answer.ReturningStav});
    write.Close();
}

// With no row, answer is left untouched. For an answered passage IdDevice keeps the value the
// caller put in.
bool Find(FbConnection& link, FbTransaction& transaction, const PassageKey& key, TMsgData& answer) {
    FbStatement find(link, transaction);
    find.Prepare(kFindSql);
    find.Execute({ProcessIncarnation(), key.link, key.seq});
    if (find.Eof()) return false;
    if (find.AsText(0) != "1") answer.IdDevice = -1;
    answer.cmd = find.AsText(1);
    answer.data = find.AsText(2);
    answer.ReturningStav = find.AsText(3);
    find.Close();
    return true;
}

// The block returns its ROW_COUNT as a single row, which is read here as the number of deleted
// keys.
std::uint64_t Purge(FbConnection& link, FbTransaction& transaction) {
    FbStatement purge(link, transaction);
    purge.Prepare(kPurgeSql);
    purge.Execute();
    const std::uint64_t count = purge.Eof() ? 0 : std::stoull(purge.AsText(0));
    purge.Close();
    return count;
}

}  // namespace passage_keys
