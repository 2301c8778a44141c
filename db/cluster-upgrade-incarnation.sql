-- Brings the tables of a db/cluster.sql whose claims have an epoch but no incarnation to the
-- current version (a site whose claims have no epoch runs db/cluster-upgrade.sql first). An
-- isql-fb script; run it once, with every node stopped:
--
--   isql-fb -i db/cluster-upgrade-incarnation.sql host/3050:/path/kvt.fdb
--
-- then start the nodes of the new version. With every node stopped, no heartbeat, claim or
-- request in the tables stands for a live process: they are deleted, so that the new columns
-- need no default. Without defaults, a node of the earlier version can neither renew its
-- heartbeat nor claim anything on this database, so the two versions never serve one site
-- together.

DELETE FROM kvt_cluster_takeover;
DELETE FROM kvt_cluster_claim;
DELETE FROM kvt_cluster_node;
COMMIT;
ALTER TABLE kvt_cluster_node ADD incarnation VARCHAR(32) NOT NULL;
ALTER TABLE kvt_cluster_node ADD host VARCHAR(255) NOT NULL;
ALTER TABLE kvt_cluster_node ADD started VARCHAR(32) NOT NULL;
ALTER TABLE kvt_cluster_node ADD db_wait_p99_ms INTEGER;
ALTER TABLE kvt_cluster_claim ADD incarnation VARCHAR(32) NOT NULL;
COMMIT;
