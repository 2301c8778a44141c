#include "database/TClaimFence.h"

namespace {

// One row, whose outcome is 2 (holds), 1 (lease lapsed) or 0 (lost). The row is locked only
// where it still is this node's claim with this epoch.
constexpr const char* kCheckSql =
    "EXECUTE BLOCK (device_id INTEGER = ?, node VARCHAR(63) = ?, epoch BIGINT = ?, "
    "ending SMALLINT = ?) RETURNS (outcome SMALLINT) AS "
    "BEGIN "
    "  outcome = 0; "
    "  FOR SELECT CASE WHEN EXISTS (SELECT 1 FROM kvt_cluster_node n WHERE n.node = c.node "
    "      AND n.heartbeat >= DATEADD(-n.lease_s SECOND TO CURRENT_TIMESTAMP)) THEN 2 ELSE 1 END "
    "    FROM kvt_cluster_claim c "
    "    WHERE c.device_id = :device_id AND c.node = :node AND c.epoch = :epoch "
    "    WITH LOCK INTO :outcome DO BEGIN END "
    "  IF (outcome = 2 AND ending = 1) THEN "
    "    DELETE FROM kvt_cluster_claim WHERE device_id = :device_id; "
    "  SUSPEND; "
    "END";

}  // namespace

TFenceCheck CheckFence(FbConnection& link, FbTransaction& transaction, const TClaimFence& fence,
                       bool release) {
    FbStatement check(link, transaction);
    check.PrepareKept(kCheckSql);
    check.Execute({fence.device, fence.node, fence.epoch, std::int32_t(release ? 1 : 0)});
    const std::string outcome = check.Eof() ? std::string() : check.AsText(0);
    check.Close();
    if (outcome == "2") return TFenceCheck::Holds;
    return outcome == "1" ? TFenceCheck::LeaseLapsed : TFenceCheck::Lost;
}
