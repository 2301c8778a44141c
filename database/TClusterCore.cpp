#include "database/TClusterCore.h"

#include <algorithm>

namespace {

constexpr const char* kTablesSql =
    "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN "
    "('KVT_CLUSTER_NODE', 'KVT_CLUSTER_CLAIM', 'KVT_CLUSTER_TAKEOVER')";
constexpr const char* kTableNames[] = {"KVT_CLUSTER_NODE", "KVT_CLUSTER_CLAIM",
                                       "KVT_CLUSTER_TAKEOVER"};
constexpr const char* kHeartbeatSql =
    "UPDATE OR INSERT INTO kvt_cluster_node (node, heartbeat, lease_s) "
    "VALUES (?, CURRENT_TIMESTAMP, ?) MATCHING (node)";
constexpr const char* kDropClaimsSql = "DELETE FROM kvt_cluster_claim WHERE node = ?";
constexpr const char* kInsertClaimSql =
    "INSERT INTO kvt_cluster_claim (device_id, node, since) VALUES (?, ?, CURRENT_TIMESTAMP)";
// The holder, and whether its heartbeat has run out (by the database's clock, the same for
// every node; a holder without a heartbeat row is dead as well).
constexpr const char* kHolderSql =
    "SELECT c.node, CASE WHEN n.heartbeat IS NULL OR "
    "n.heartbeat < DATEADD(SECOND, -n.lease_s, CURRENT_TIMESTAMP) THEN 1 ELSE 0 END "
    "FROM kvt_cluster_claim c LEFT JOIN kvt_cluster_node n ON n.node = c.node "
    "WHERE c.device_id = ?";
constexpr const char* kReleaseSql =
    "DELETE FROM kvt_cluster_claim WHERE device_id = ? AND node = ?";
constexpr const char* kRenewClaimSql =
    "UPDATE kvt_cluster_claim SET since = CURRENT_TIMESTAMP WHERE device_id = ? AND node = ?";
constexpr const char* kClaimsOfSql = "SELECT device_id FROM kvt_cluster_claim WHERE node = ?";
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

// Runs one statement in the given transaction; readRows sees it positioned on the first row.
void Execute(FbConnection& link, FbTransaction& transaction, const char* sql,
             const std::vector<FbValue>& params,
             const std::function<void(FbStatement&)>& readRows = nullptr) {
    FbStatement statement(link, transaction);
    statement.Prepare(sql);
    statement.Execute(params);
    if (readRows) readRows(statement);
    statement.Close();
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

TClaimResult TClusterCore::Claim(std::int32_t device, const std::string& node) {
    TClaimResult result;
    // A statement that fails for a reason other than a lost or silent database lost a race.
    const auto rethrowOutage = [](Operation& op, const std::exception& e) {
        if (IsConnectionLost(e) || op.TimedOut()) throw;
    };
    const bool ran = Run(
        [&](Operation& op) {
            // The primary key decides: an insert that another claim, committed or still
            // open, stands in the way of fails at once (no wait), and then the holder is read.
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    RunTransaction(op, [&](FbConnection& link, FbTransaction& tx) {
                        Execute(link, tx, kInsertClaimSql, {device, node});
                    });
                    result.kind = TClaimResult::Kind::Claimed;
                    return;
                } catch (const std::exception& e) {
                    rethrowOutage(op, e);
                }
                std::optional<std::pair<std::string, bool>> holder;
                RunTransaction(op, [&](FbConnection& link, FbTransaction& tx) {
                    Execute(link, tx, kHolderSql, {device}, [&](FbStatement& rows) {
                        if (!rows.Eof()) holder.emplace(rows.AsText(0), rows.AsText(1) == "1");
                    });
                });
                // Gone between the insert and the read, or still open elsewhere: once more.
                if (!holder) continue;
                const auto& [name, stale] = *holder;
                result.holder = name;
                result.kind = TClaimResult::Kind::Held;
                if (name != node && !stale) return;
                try {
                    RunTransaction(op, [&](FbConnection& link, FbTransaction& tx) {
                        if (name == node) {
                            // Left behind by this node (its release failed): ours again.
                            Execute(link, tx, kRenewClaimSql, {device, node});
                            return;
                        }
                        // The holder's lease has run out. Deleted and inserted in one
                        // transaction: a node racing for it meets our lock or the key.
                        Execute(link, tx, kReleaseSql, {device, name});
                        Execute(link, tx, kInsertClaimSql, {device, node});
                    });
                } catch (const std::exception& e) {
                    rethrowOutage(op, e);
                    return;  // another node took it over first
                }
                result.kind = TClaimResult::Kind::Claimed;
                if (name != node) result.takenFrom = name;
                result.holder.clear();
                return;
            }
            result.kind = TClaimResult::Kind::Held;
        },
        result.error);
    if (!ran) result.kind = TClaimResult::Kind::Failed;
    return result;
}

bool TClusterCore::Release(std::int32_t device, const std::string& node, std::string& error) {
    return Run(
        [&](Operation& op) {
            RunStatement(op, kReleaseSql, [](FbStatement&) {}, {device, node});
        },
        error);
}

bool TClusterCore::ClaimsOf(const std::string& node, std::vector<std::int32_t>& devices,
                            std::string& error) {
    devices.clear();
    return Run(
        [&](Operation& op) {
            RunStatement(op, kClaimsOfSql,
                         [&](FbStatement& rows) {
                             for (; !rows.Eof(); rows.Next())
                                 devices.push_back(std::stoi(rows.AsText(0)));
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
