#include "database/TClusterCore.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

constexpr const char* kTablesSql =
    "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN "
    "('KVT_CLUSTER_NODE', 'KVT_CLUSTER_CLAIM', 'KVT_CLUSTER_TAKEOVER')";
constexpr const char* kTableNames[] = {"KVT_CLUSTER_NODE", "KVT_CLUSTER_CLAIM",
                                       "KVT_CLUSTER_TAKEOVER"};
constexpr const char* kHeartbeatSql =
    "UPDATE OR INSERT INTO kvt_cluster_node (node, heartbeat, lease_s) "
    "VALUES (?, CURRENT_TIMESTAMP, ?) MATCHING (node)";
// The epoch column and its sequence, which an earlier db/cluster.sql lacks.
constexpr const char* kCurrentSql =
    "SELECT (SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = "
    "'KVT_CLUSTER_CLAIM' AND RDB$FIELD_NAME = 'EPOCH') + (SELECT COUNT(*) FROM RDB$GENERATORS "
    "WHERE RDB$GENERATOR_NAME = 'KVT_CLUSTER_EPOCH') FROM RDB$DATABASE";
constexpr const char* kDropClaimsSql = "DELETE FROM kvt_cluster_claim WHERE node = ?";
// The claim in one statement, so that no other node's transaction comes between reading the
// holder's heartbeat and moving the claim: the compare-and-set moves it only where it is this
// node's own (left behind) or its holder's heartbeat is older than its lease, by the
// database's clock, the same for every node (a holder without a heartbeat row is dead too).
// A holder whose passage runs has the row locked, and the move waits for it (no wait: a lock
// conflict, tried again). One row: outcome 1: claimed (holder: the node it was taken from, this
// node's own name when it renewed its own), 2: held by a live node (holder).
constexpr const char* kClaimSql =
    "EXECUTE BLOCK (device_id INTEGER = ?, me VARCHAR(63) = ?) "
    "RETURNS (outcome SMALLINT, holder VARCHAR(63), epoch BIGINT) AS "
    "BEGIN "
    "  outcome = 0; "
    "  UPDATE kvt_cluster_claim c SET c.node = :me, c.epoch = NEXT VALUE FOR kvt_cluster_epoch, "
    "      c.since = CURRENT_TIMESTAMP "
    "    WHERE c.device_id = :device_id AND (c.node = :me OR NOT EXISTS (SELECT 1 FROM "
    "      kvt_cluster_node n WHERE n.node = c.node "
    "      AND n.heartbeat >= DATEADD(-n.lease_s SECOND TO CURRENT_TIMESTAMP))) "
    "    RETURNING OLD.node, NEW.epoch INTO :holder, :epoch; "
    "  IF (ROW_COUNT > 0) THEN BEGIN outcome = 1; SUSPEND; EXIT; END "
    "  SELECT c.node FROM kvt_cluster_claim c WHERE c.device_id = :device_id INTO :holder; "
    "  IF (ROW_COUNT > 0) THEN BEGIN outcome = 2; SUSPEND; EXIT; END "
    "  epoch = NEXT VALUE FOR kvt_cluster_epoch; "
    "  INSERT INTO kvt_cluster_claim (device_id, node, epoch) VALUES (:device_id, :me, :epoch); "
    "  holder = NULL; "
    "  outcome = 1; "
    "  SUSPEND; "
    "END";
constexpr const char* kReleaseSql =
    "DELETE FROM kvt_cluster_claim WHERE device_id = ? AND node = ? AND epoch = ? "
    "RETURNING device_id";
constexpr const char* kClaimsOfSql =
    "SELECT device_id, epoch FROM kvt_cluster_claim WHERE node = ?";
constexpr const char* kAskSql =
    "UPDATE OR INSERT INTO kvt_cluster_takeover (device_id, requester, holder, asked, answer) "
    "VALUES (?, ?, ?, CURRENT_TIMESTAMP, NULL) MATCHING (device_id, requester)";
constexpr const char* kOpenRequestsSql =
    "SELECT device_id, requester FROM kvt_cluster_takeover WHERE holder = ? AND answer IS NULL";
constexpr const char* kAnswerSql =
    "UPDATE kvt_cluster_takeover SET answer = ? WHERE device_id = ? AND requester = ?";
constexpr const char* kAnswerOfSql =
    "SELECT answer FROM kvt_cluster_takeover WHERE device_id = ? AND requester = ?";
constexpr const char* kForgetSql =
    "DELETE FROM kvt_cluster_takeover WHERE device_id = ? AND requester = ?";

// A claim that lost a race with another transaction on the row: a lock conflict, or the
// key of a claim inserted at the same moment.
bool IsRaceLost(const std::exception& e) {
    const auto* fb = dynamic_cast<const FbError*>(&e);
    return fb && (fb->LockConflict() || fb->DuplicateKey());
}

}  // namespace

bool TClusterCore::Run(const std::function<void(Operation&)>& body, std::string& error) {
    std::lock_guard lock(FMutextDB);
    Operation op;
    if (!Begin(TDbGate::Work::Fetch, op, error)) return false;
    try {
        body(op);
        return true;
    } catch (const std::exception& e) {
        error = Describe(op, e);
        return false;
    }
}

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

std::optional<bool> TClusterCore::TablesOutdated(std::string& error) {
    std::string found;
    const bool ok = Run(
        [&](Operation& op) {
            RunStatement(op, kCurrentSql, [&](FbStatement& row) {
                if (!row.Eof()) found = row.AsText(0);
            });
        },
        error);
    if (!ok) return std::nullopt;
    return found != "2";
}

bool TClusterCore::Heartbeat(const std::string& node, int leaseSeconds, std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kHeartbeatSql, [](FbStatement&) {}, {node, leaseSeconds});
        },
        error);
}

bool TClusterCore::DropClaims(const std::string& node, std::string& error) {
    return Run(
        [&](Operation& op) { RunStatement(op, kDropClaimsSql, [](FbStatement&) {}, {node}); },
        error);
}

const char* TClusterCore::ClaimStatement() {
    return kClaimSql;
}

TClaimResult TClusterCore::Claim(std::int32_t device, const std::string& node) {
    TClaimResult result;
    const bool ran = Run(
        [&](Operation& op) {
            // A lock conflict is a claim under way at the same moment, or the holder's
            // passage: short either way, so tried again a few times before the newcomer is
            // refused as for a held identifier.
            for (int attempt = 0;; ++attempt) {
                try {
                    RunStatement(op, kClaimSql,
                                 [&](FbStatement& row) {
                                     const std::string outcome = row.Eof() ? "" : row.AsText(0);
                                     const std::string holder = row.Eof() ? "" : row.AsText(1);
                                     if (outcome == "1") {
                                         result.kind = TClaimResult::Kind::Claimed;
                                         result.epoch = std::stoll(row.AsText(2));
                                         if (holder != node) result.takenFrom = holder;
                                     } else {
                                         result.kind = TClaimResult::Kind::Held;
                                         result.holder = holder;
                                     }
                                 },
                                 {device, node});
                    return;
                } catch (const std::exception& e) {
                    if (IsConnectionLost(e) || op.TimedOut() || !IsRaceLost(e)) throw;
                }
                if (attempt >= 3) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
                if (std::chrono::steady_clock::now() >= op.Deadline()) break;
            }
            result.kind = TClaimResult::Kind::Held;  // still locked by another transaction
        },
        result.error);
    if (!ran) result.kind = TClaimResult::Kind::Failed;
    return result;
}

bool TClusterCore::Release(std::int32_t device, const std::string& node, std::int64_t epoch,
                           std::string& error, bool* deleted) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kReleaseSql,
                         [&](FbStatement& row) {
                             if (deleted) *deleted = !row.Eof() && !row.IsNull(0);
                         },
                         {device, node, epoch});
        },
        error);
}

bool TClusterCore::ClaimsOf(const std::string& node, std::vector<TClaim>& claims,
                            std::string& error) {
    claims.clear();
    return Run(
        [&](Operation& op) {
            RunStatement(
                op, kClaimsOfSql,
                [&](FbStatement& rows) {
                    for (; !rows.Eof(); rows.Next())
                        claims.push_back({std::stoi(rows.AsText(0)), std::stoll(rows.AsText(1))});
                },
                {node});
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

bool TClusterCore::AnswerTakeOver(std::int32_t device, const std::string& requester, bool dropped,
                                  std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kAnswerSql, [](FbStatement&) {},
                         {std::int32_t(dropped ? 1 : 0), device, requester});
        },
        error);
}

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

bool TClusterCore::ForgetTakeOver(std::int32_t device, const std::string& requester,
                                  std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kForgetSql, [](FbStatement&) {}, {device, requester});
        },
        error);
}
