/*
 * Keeps the cluster's shared state in three database tables: which process holds a node name,
 * which node has claimed an identifier, and which take-overs are asked for. Public calls that
 * reach the database go through Run, which serializes them on the core's mutex and turns
 * exceptions into a result and an error text. A process has to hold its name through Heartbeat
 * before it claims, because a claim without a live heartbeat of the same node and incarnation is
 * free for others. A take-over goes from AskTakeOver at the requester to OpenRequests and
 * AnswerTakeOver at the holder, then back through TakeOverAnswer and ForgetTakeOver.
 */
#include "database/TClusterCore.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

constexpr const char* kTablesSql =
    "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN "
    "('KVT_CLUSTER_NODE', 'KVT_CLUSTER_CLAIM', 'KVT_CLUSTER_TAKEOVER')";
constexpr const char* kTableNames[] = {"KVT_CLUSTER_NODE", "KVT_CLUSTER_CLAIM",
                                       "KVT_CLUSTER_TAKEOVER"};
// The heartbeat's compare-and-set on the name's row. One row: outcome 1: renewed (or taken),
// 2: held by another live incarnation (taking), 3: another incarnation holds it (renewing),
// with that incarnation's id, host and start. Two processes that insert at once: one fails
// on the key, and its next beat finds the row held.
const std::string& HeartbeatSql() {
    // Tries three steps in order. The update succeeds for the same incarnation, or, when taking,
    // over a heartbeat that is no longer alive. If it changes nothing but the name has a row, that
    // row's owner is reported. If there is no row at all, one is inserted, also on a plain
    // renewal, so a node whose row was deleted gets it back with outcome 1.
    static const std::string sql =
        "EXECUTE BLOCK (me VARCHAR(63) = ?, inc VARCHAR(32) = ?, host VARCHAR(255) = ?, "
        "started VARCHAR(32) = ?, lease INTEGER = ?, taking SMALLINT = ?, waited INTEGER = ?) "
        "RETURNS (outcome SMALLINT, other_inc VARCHAR(32), other_host VARCHAR(255), "
        "other_started VARCHAR(32)) AS "
        "BEGIN "
        "  outcome = 1; "
        "  UPDATE kvt_cluster_node n SET n.heartbeat = CURRENT_TIMESTAMP, n.lease_s = :lease, "
        "      n.incarnation = :inc, n.host = :host, n.started = :started, "
        "      n.db_wait_p99_ms = :waited "
        "    WHERE n.node = :me AND (n.incarnation = :inc OR (:taking = 1 AND NOT (" +
        HeartbeatAliveSql("n") +
        "))); "
        "  IF (ROW_COUNT > 0) THEN BEGIN SUSPEND; EXIT; END "
        "  SELECT n.incarnation, n.host, n.started FROM kvt_cluster_node n WHERE n.node = :me "
        "    INTO :other_inc, :other_host, :other_started; "
        "  IF (ROW_COUNT > 0) THEN BEGIN outcome = IIF(taking = 1, 2, 3); SUSPEND; EXIT; END "
        "  INSERT INTO kvt_cluster_node (node, heartbeat, lease_s, incarnation, host, started, "
        "      db_wait_p99_ms) "
        "    VALUES (:me, CURRENT_TIMESTAMP, :lease, :inc, :host, :started, :waited); "
        "  SUSPEND; "
        "END";
    return sql;
}
// The epoch column with its sequence, which the first db/cluster.sql lacks, and the
// incarnation's columns, which the second lacks.
constexpr const char* kVersionSql =
    "SELECT (SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = "
    "'KVT_CLUSTER_CLAIM' AND RDB$FIELD_NAME = 'EPOCH') + (SELECT COUNT(*) FROM RDB$GENERATORS "
    "WHERE RDB$GENERATOR_NAME = 'KVT_CLUSTER_EPOCH'), (SELECT COUNT(*) FROM "
    "RDB$RELATION_FIELDS WHERE (RDB$RELATION_NAME = 'KVT_CLUSTER_CLAIM' AND RDB$FIELD_NAME = "
    "'INCARNATION') OR (RDB$RELATION_NAME = 'KVT_CLUSTER_NODE' AND RDB$FIELD_NAME IN "
    "('INCARNATION', 'HOST', 'STARTED', 'DB_WAIT_P99_MS'))) FROM RDB$DATABASE";
// Removes claims that earlier processes of this node name left, and spares those of the
// incarnation given.
constexpr const char* kDropLeftBehindSql =
    "DELETE FROM kvt_cluster_claim WHERE node = ? AND incarnation <> ?";
// The counterpart of the statement above: only the given incarnation's claims go, so a successor
// under the same name keeps its own.
constexpr const char* kDropClaimsSql =
    "DELETE FROM kvt_cluster_claim WHERE node = ? AND incarnation = ?";
// The incarnation in the condition keeps a process that has lost its name from deleting the row of
// the one that took it.
constexpr const char* kLetGoSql = "DELETE FROM kvt_cluster_node WHERE node = ? AND incarnation = ?";
// The claim in one statement, so that no other node's transaction comes between reading the
// holder's heartbeat and moving the claim: the compare-and-set moves it only where it is this
// process's own (left behind) or its holder is dead: its process holds the name no more, or
// its heartbeat is not alive by the database's clock, the same for every node (a holder
// without a heartbeat row is dead too). A holder whose passage runs has the row locked, and
// the move waits for it (no wait: a lock conflict, tried again). One row: outcome 1: claimed
// (holder: the node it was taken from, this node's own name when it renewed its own or took
// one of an earlier process of its name), 2: held by a live node (holder).
const std::string& ClaimSql() {
    // Every successful claim draws a new epoch from the sequence, also when a process renews its
    // own. Example: node A holds device 7 with epoch 41 and its heartbeat lapses; B's update
    // matches, returns holder A and, say, epoch 42, and A's fence with epoch 41 no longer matches
    // the row. The insert is reached only when the device has no claim row.
    static const std::string sql =
        "EXECUTE BLOCK (device_id INTEGER = ?, me VARCHAR(63) = ?, inc VARCHAR(32) = ?) "
        "RETURNS (outcome SMALLINT, holder VARCHAR(63), epoch BIGINT) AS "
        "BEGIN "
        "  outcome = 0; "
        "  UPDATE kvt_cluster_claim c SET c.node = :me, c.incarnation = :inc, "
        "      c.epoch = NEXT VALUE FOR kvt_cluster_epoch, c.since = CURRENT_TIMESTAMP "
        "    WHERE c.device_id = :device_id AND ((c.node = :me AND c.incarnation = :inc) "
        "      OR NOT EXISTS (SELECT 1 FROM kvt_cluster_node n WHERE n.node = c.node "
        "      AND n.incarnation = c.incarnation AND " +
        HeartbeatAliveSql("n") +
        ")) "
        "    RETURNING OLD.node, NEW.epoch INTO :holder, :epoch; "
        "  IF (ROW_COUNT > 0) THEN BEGIN outcome = 1; SUSPEND; EXIT; END "
        "  SELECT c.node FROM kvt_cluster_claim c WHERE c.device_id = :device_id INTO :holder; "
        "  IF (ROW_COUNT > 0) THEN BEGIN outcome = 2; SUSPEND; EXIT; END "
        "  epoch = NEXT VALUE FOR kvt_cluster_epoch; "
        "  INSERT INTO kvt_cluster_claim (device_id, node, incarnation, epoch) "
        "    VALUES (:device_id, :me, :inc, :epoch); "
        "  holder = NULL; "
        "  outcome = 1; "
        "  SUSPEND; "
        "END";
    return sql;
}
// The epoch makes a late release harmless to a newer claim: if the same process has claimed the
// device again meanwhile, the row has another epoch and stays.
constexpr const char* kReleaseSql =
    "DELETE FROM kvt_cluster_claim WHERE device_id = ? AND node = ? AND incarnation = ? "
    "AND epoch = ? RETURNING device_id";
constexpr const char* kClaimsOfSql =
    "SELECT device_id, epoch FROM kvt_cluster_claim WHERE node = ? AND incarnation = ?";
// One row exists per device and requester. Asking again replaces the holder and sets the answer
// back to NULL, so the request is open once more and an earlier answer cannot be taken for the new
// one.
constexpr const char* kAskSql =
    "UPDATE OR INSERT INTO kvt_cluster_takeover (device_id, requester, holder, asked, answer) "
    "VALUES (?, ?, ?, CURRENT_TIMESTAMP, NULL) MATCHING (device_id, requester)";
constexpr const char* kOpenRequestsSql =
    "SELECT device_id, requester FROM kvt_cluster_takeover WHERE holder = ? AND answer IS NULL";
// A plain update: when the requester has already deleted its request, the answer changes no row
// and creates none.
constexpr const char* kAnswerSql =
    "UPDATE kvt_cluster_takeover SET answer = ? WHERE device_id = ? AND requester = ?";
constexpr const char* kAnswerOfSql =
    "SELECT answer FROM kvt_cluster_takeover WHERE device_id = ? AND requester = ?";
constexpr const char* kForgetSql =
    "DELETE FROM kvt_cluster_takeover WHERE device_id = ? AND requester = ?";

// A claim that lost a race with another transaction on the row: a lock conflict, or the
// key of a claim inserted at the same moment.
bool IsRaceLost(const std::exception& e) {
    // Anything that is not an FbError, such as a std::runtime_error, is no lost race and so is not
    // tried again.
    const auto* fb = dynamic_cast<const FbError*>(&e);
    return fb && (fb->LockConflict() || fb->DuplicateKey());
}

}  // namespace

// The mutex is held for the whole body, including any waits in it, so other calls on this core
// queue behind. answered tells a database that replied from one that could not be reached: it
// stays false when Begin fails, the connection is lost or the operation times out, but is true
// when the database refused a statement, although Run then returns false.
bool TClusterCore::Run(const std::function<void(Operation&)>& body, std::string& error,
                       bool* answered) {
    std::lock_guard lock(FMutextDB);
    if (answered) *answered = false;
    Operation op;
    if (!Begin(TDbGate::Work::Fetch, op, error)) return false;
    try {
        body(op);
        if (answered) *answered = true;
        return true;
    } catch (const std::exception& e) {
        if (answered) *answered = !IsConnectionLost(e) && !op.TimedOut();
        error = Describe(op, e);
        return false;
    }
}

// An empty list means that all tables are there; nullopt means that the database could not be
// asked.
std::optional<std::vector<std::string>> TClusterCore::MissingTables(std::string& error) {
    std::vector<std::string> found;
    const bool ok = Run(
        [&](Operation& op) {
            RunStatement(op, kTablesSql, [&](FbStatement& rows) {
                for (; !rows.Eof(); rows.Next()) found.push_back(rows.AsText(0));
            });
        },
        error);
    if (!ok) return std::nullopt;
    std::vector<std::string> missing;
    for (const char* name : kTableNames)
        if (std::find(found.begin(), found.end(), name) == found.end()) missing.push_back(name);
    return missing;
}

// Works from two counts. The epoch column and its sequence give 1 + 1 = 2; the claim's incarnation
// column and the node table's four columns give 1 + 4 = 5. A partly upgraded database, with 2 and
// 3 for example, counts as the older version, WithoutIncarnation.
std::optional<ClusterTables> TClusterCore::TablesVersion(std::string& error) {
    std::string epoch, incarnation;
    const bool ok = Run(
        [&](Operation& op) {
            RunStatement(op, kVersionSql, [&](FbStatement& row) {
                if (row.Eof()) return;
                epoch = row.AsText(0);
                incarnation = row.AsText(1);
            });
        },
        error);
    if (!ok) return std::nullopt;
    if (epoch != "2") return ClusterTables::WithoutEpoch;
    return incarnation == "5" ? ClusterTables::Current : ClusterTables::WithoutIncarnation;
}

// taking separates a process that wants the name from one that believes it has it: a foreign row
// gives Held to the first and Lost to the second. In both cases holder describes the process found
// there. waitP99Ms is stored in the row, where other nodes read it through PeerWaits.
HeartbeatResult TClusterCore::Heartbeat(const std::string& node, const Incarnation& me,
                                        int leaseSeconds, bool taking, std::int32_t waitP99Ms) {
    HeartbeatResult result;
    const bool ok = Run(
        [&](Operation& op) {
            RunStatement(op, HeartbeatSql(),
                         [&](FbStatement& row) {
                             const std::string outcome = row.Eof() ? "" : row.AsText(0);
                             if (outcome == "1") {
                                 result.kind = HeartbeatResult::Kind::Renewed;
                                 return;
                             }
                             // A missing or unknown outcome must not pass for a renewal. The
                             // exception ends in Run, and the result becomes Failed.
                             if (outcome != "2" && outcome != "3")
                                 throw std::runtime_error("heartbeat without an outcome");
                             result.kind = outcome == "2" ? HeartbeatResult::Kind::Held
                                                          : HeartbeatResult::Kind::Lost;
                             result.holder = {row.AsText(1), row.AsText(2), row.AsText(3)};
                         },
                         {node, me.id, me.host, me.started, leaseSeconds,
                          std::int32_t(taking ? 1 : 0), waitP99Ms});
        },
        result.error, &result.answered);
    // Set last, so that a failure after the row was read also overrides the kind chosen there.
    if (!ok) result.kind = HeartbeatResult::Kind::Failed;
    return result;
}

bool TClusterCore::DropLeftBehind(const std::string& node, const std::string& incarnation,
                                  std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kDropLeftBehindSql, [](FbStatement&) {}, {node, incarnation});
        },
        error);
}

bool TClusterCore::DropClaims(const std::string& node, const std::string& incarnation,
                              std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kDropClaimsSql, [](FbStatement&) {}, {node, incarnation});
        },
        error);
}

std::optional<int> TClusterCore::LivePeers(const std::string& node, std::string& error) {
    // Stricter than a valid lease: the heartbeat must also be at most 1.5 seconds old. With a
    // lease of 10 seconds, a peer that last beat 3 seconds ago still holds its claims but is not
    // counted here.
    static const std::string sql =
        "SELECT COUNT(*) FROM kvt_cluster_node n WHERE n.node <> ? AND " + HeartbeatAliveSql("n") +
        " AND n.heartbeat >= DATEADD(-1500 MILLISECOND TO CAST('NOW' AS TIMESTAMP))";
    std::string count;
    if (!Run(
            [&](Operation& op) {
                RunStatement(op, sql,
                             [&](FbStatement& row) { count = row.Eof() ? "0" : row.AsText(0); },
                             {node});
            },
            error))
        return std::nullopt;
    return std::stoi(count);
}

bool TClusterCore::PeerWaits(const std::string& node, std::vector<long long>& waits,
                             std::string& error) {
    // Rows with a NULL wait are left out in the query, because std::stoll throws on text that is
    // not a number.
    static const std::string sql =
        "SELECT n.db_wait_p99_ms FROM kvt_cluster_node n WHERE n.node <> ? AND "
        "n.db_wait_p99_ms IS NOT NULL AND " +
        HeartbeatAliveSql("n");
    // Cleared before the query, so old values never survive. If reading fails halfway, the list
    // may hold only some of the peers, so the caller must look at the return value first.
    waits.clear();
    return Run(
        [&](Operation& op) {
            RunStatement(op, sql,
                         [&](FbStatement& rows) {
                             for (; !rows.Eof(); rows.Next())
                                 waits.push_back(std::stoll(rows.AsText(0)));
                         },
                         {node});
        },
        error);
}

// Deleting the heartbeat row frees the process's claims at once: ClaimSql finds no live holder for
// them, and other nodes need not wait for the lease to run out.
bool TClusterCore::LetGoOfName(const std::string& node, const std::string& incarnation,
                               std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kLetGoSql, [](FbStatement&) {}, {node, incarnation});
        },
        error);
}

const std::string& TClusterCore::ClaimStatement() {
    return ClaimSql();
}

// Held is a normal answer, given by a live holder or by a row that stayed locked through all
// attempts; Failed means that the claim could not be decided, with the reason in error.
TClaimResult TClusterCore::Claim(std::int32_t device, const std::string& node,
                                 const std::string& incarnation) {
    TClaimResult result;
    const bool ran = Run(
        [&](Operation& op) {
            // A lock conflict is a claim under way at the same moment, or the holder's
            // passage: short either way, so tried again a few times before the newcomer is
            // refused as for a held identifier.
            for (int attempt = 0;; ++attempt) {
                try {
                    RunStatement(op, ClaimSql(),
                                 [&](FbStatement& row) {
                                     const std::string outcome = row.Eof() ? "" : row.AsText(0);
                                     const std::string holder = row.Eof() ? "" : row.AsText(1);
                                     if (outcome == "1") {
                                         result.kind = TClaimResult::Kind::Claimed;
                                         result.epoch = std::stoll(row.AsText(2));
                                         // When the process renews its own claim or takes one of
                                         // an earlier process of its name, the old holder equals
                                         // node and takenFrom is not set.
                                         if (holder != node) result.takenFrom = holder;
                                     } else {
                                         result.kind = TClaimResult::Kind::Held;
                                         result.holder = holder;
                                     }
                                 },
                                 {device, node, incarnation});
                    return;
                } catch (const std::exception& e) {
                    // Only a lost race is worth another attempt. The first two tests come first
                    // because a lost connection or a passed time limit cannot be cured by
                    // repeating the statement.
                    if (IsConnectionLost(e) || op.TimedOut() || !IsRaceLost(e)) throw;
                }
                if (attempt >= 3) break;
                // The pauses grow by 20 ms: 20, 40 and 60 ms, so four attempts wait 120 ms in all,
                // besides the time of the statements themselves. The deadline is tested after the
                // pause, so that no new attempt starts once it has passed.
                std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
                if (std::chrono::steady_clock::now() >= op.Deadline()) break;
            }
            // No row was read on this path, so holder is not set: the caller learns that the
            // identifier is held, but not by whom.
            result.kind = TClaimResult::Kind::Held;  // still locked by another transaction
        },
        result.error);
    if (!ran) result.kind = TClaimResult::Kind::Failed;
    return result;
}

// Success means that the statement ran, not that a claim was deleted. A claim that was taken over
// or renewed with another epoch gives true with *deleted false.
bool TClusterCore::Release(std::int32_t device, const std::string& node,
                           const std::string& incarnation, std::int64_t epoch, std::string& error,
                           bool* deleted) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kReleaseSql,
                         [&](FbStatement& row) {
                             // A delete that matched nothing can show as no row or as a row with
                             // NULL; both mean that nothing was released.
                             if (deleted) *deleted = !row.Eof() && !row.IsNull(0);
                         },
                         {device, node, incarnation, epoch});
        },
        error);
}

// Gives each claim with its epoch, which Release needs to match the row. As with PeerWaits, the
// list may be incomplete when the call returns false.
bool TClusterCore::ClaimsOf(const std::string& node, const std::string& incarnation,
                            std::vector<TClaim>& claims, std::string& error) {
    claims.clear();
    return Run(
        [&](Operation& op) {
            RunStatement(
                op, kClaimsOfSql,
                [&](FbStatement& rows) {
                    for (; !rows.Eof(); rows.Next())
                        claims.push_back({std::stoi(rows.AsText(0)), std::stoll(rows.AsText(1))});
                },
                {node, incarnation});
        },
        error);
}

bool TClusterCore::AskTakeOver(std::int32_t device, const std::string& requester,
                               const std::string& holder, std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kAskSql, [](FbStatement&) {}, {device, requester, holder});
        },
        error);
}

// The holder's side of a take-over. A request keeps coming back in this list until it is answered,
// forgotten or directed to another holder.
bool TClusterCore::OpenRequests(const std::string& holder, std::vector<TTakeOverRequest>& requests,
                                std::string& error) {
    requests.clear();
    return Run(
        [&](Operation& op) {
            RunStatement(op, kOpenRequestsSql,
                         [&](FbStatement& rows) {
                             for (; !rows.Eof(); rows.Next())
                                 requests.push_back({std::stoi(rows.AsText(0)), rows.AsText(1)});
                         },
                         {holder});
        },
        error);
}

// dropped is stored as 1 or 0. Either value closes the request, because OpenRequests looks only
// for NULL.
bool TClusterCore::AnswerTakeOver(std::int32_t device, const std::string& requester, bool dropped,
                                  std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kAnswerSql, [](FbStatement&) {},
                         {std::int32_t(dropped ? 1 : 0), device, requester});
        },
        error);
}

// nullopt covers three cases: not answered yet, no such request, and a failed query. Run's result
// is not returned, so a failure shows only in error, and a caller that wants to tell them apart
// has to pass error in empty.
std::optional<bool> TClusterCore::TakeOverAnswer(std::int32_t device, const std::string& requester,
                                                 std::string& error) {
    std::optional<bool> answer;
    Run(
        [&](Operation& op) {
            RunStatement(op, kAnswerOfSql,
                         [&](FbStatement& rows) {
                             if (!rows.Eof() && !rows.IsNull(0)) answer = rows.AsText(0) == "1";
                         },
                         {device, requester});
        },
        error);
    return answer;
}

// Run by the requester's key alone, whether or not an answer has come. Once the row is gone, the
// holder no longer finds the request.
bool TClusterCore::ForgetTakeOver(std::int32_t device, const std::string& requester,
                                  std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kForgetSql, [](FbStatement&) {}, {device, requester});
        },
        error);
}
