#include "database/TClaimFence.h"

std::string HeartbeatAliveSql(const std::string& row) {
    // 'NOW' is the moment of judging, also after a wait for a lock; CURRENT_TIMESTAMP would
    // be the statement's start, and a renewal during the wait would lie in its future.
    const std::string now = "CAST('NOW' AS TIMESTAMP)";
    return row + ".heartbeat >= DATEADD(-" + row + ".lease_s SECOND TO " + now + ") AND " + row +
           ".heartbeat <= DATEADD(" + std::to_string(kHeartbeatSlackSeconds) + " SECOND TO " + now +
           ")";
}

namespace {

// One row, whose outcome is 2 (holds), 1 (lease lapsed) or 0 (lost). The row is locked only
// where it still is this process's claim with this epoch.
const std::string& CheckSql() {
    static const std::string sql =
        "EXECUTE BLOCK (device_id INTEGER = ?, node VARCHAR(63) = ?, incarnation VARCHAR(32) = ?, "
        "epoch BIGINT = ?, ending SMALLINT = ?) RETURNS (outcome SMALLINT) AS "
        "BEGIN "
        "  outcome = 0; "
        "  FOR SELECT CASE WHEN EXISTS (SELECT 1 FROM kvt_cluster_node n WHERE n.node = c.node "
        "      AND n.incarnation = c.incarnation AND " +
        HeartbeatAliveSql("n") +
        ") THEN 2 ELSE 1 END "
        "    FROM kvt_cluster_claim c "
        "    WHERE c.device_id = :device_id AND c.node = :node "
        "      AND c.incarnation = :incarnation AND c.epoch = :epoch "
        "    WITH LOCK INTO :outcome DO BEGIN END "
        "  IF (outcome = 2 AND ending = 1) THEN "
        "    DELETE FROM kvt_cluster_claim WHERE device_id = :device_id; "
        "  SUSPEND; "
        "END";
    return sql;
}

}  // namespace

TFenceCheck CheckFence(FbConnection& link, FbTransaction& transaction, const TClaimFence& fence,
                       bool release) {
    FbStatement check(link, transaction);
    check.PrepareKept(CheckSql());
    check.Execute(
        {fence.device, fence.node, fence.incarnation, fence.epoch, std::int32_t(release ? 1 : 0)});
    const std::string outcome = check.Eof() ? std::string() : check.AsText(0);
    check.Close();
    if (outcome == "2") return TFenceCheck::Holds;
    return outcome == "1" ? TFenceCheck::LeaseLapsed : TFenceCheck::Lost;
}
