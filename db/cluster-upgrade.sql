-- Brings the tables of an earlier db/cluster.sql (a claim without an epoch) to the current
-- version. An isql-fb script; run it once, with every node stopped:
--
--   isql-fb -i db/cluster-upgrade.sql host/3050:/path/kvt.fdb
--
-- then start the nodes of the new version. The claims left in the table get epoch 0; no
-- node holds them once it has started (a node deletes the claims it left behind), and a
-- take-over gives a claim a new epoch. The column's default is dropped again at the end, so
-- that a node of the earlier version, which would claim without an epoch and journal
-- without the check, can claim nothing on this database any more.

ALTER TABLE kvt_cluster_claim ADD epoch BIGINT DEFAULT 0 NOT NULL;
CREATE SEQUENCE kvt_cluster_epoch;
COMMIT;
ALTER TABLE kvt_cluster_claim ALTER COLUMN epoch DROP DEFAULT;
COMMIT;
