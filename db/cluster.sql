-- What several KVT servers on one database need beside the site's own objects: which node
-- serves which terminal (a claim per registered identifier), each node's heartbeat, and the
-- requests by which one node asks another to probe a link that may be stale.
-- An isql-fb script; run it once on the site's database before the first node with
-- [Cluster] Node set starts. The server never creates these tables itself.
--
-- A site that ran an earlier version of this script runs its upgrades instead, once, with
-- every node stopped: db/cluster-upgrade.sql where kvt_cluster_claim has no column epoch,
-- then db/cluster-upgrade-incarnation.sql where it has no column incarnation.
--
-- The database is the arbiter, not a node's memory. Whatever a node journals for a claimed
-- identifier commits in a transaction that first locks the claim row and checks that it
-- still names this node with the epoch that the node got, and that the node's heartbeat is
-- younger than its lease by the database's clock. A take-over is one statement that moves a
-- claim only where the holder's heartbeat is older than its lease, judged in that statement;
-- so a take-over and a passage of the old holder wait for each other on the row, and a node
-- that wakes from a pause or a frozen network cannot commit on a claim it has lost.

-- One row per node name, renewed every second by the one process that holds the name (its
-- incarnation: a random id of the process, with its host and start time, the process's own
-- clock in UTC). A process takes the name only where the row is absent, its own, or its
-- lease has run out; it renews only where the row is still its own. A heartbeat is alive
-- while now - lease <= heartbeat <= now + 1 s by the database's clock: one in the future
-- means that the clock went back, and counts as dead until its node renews it, so that a
-- clock step never extends a lease.
CREATE TABLE kvt_cluster_node (
    node         VARCHAR(63) NOT NULL PRIMARY KEY,
    heartbeat    TIMESTAMP NOT NULL,
    lease_s      INTEGER NOT NULL,
    incarnation  VARCHAR(32) NOT NULL,
    host         VARCHAR(255) NOT NULL,
    started      VARCHAR(32) NOT NULL,
    -- The 99th percentile of the node's database waits (ms), published with each heartbeat:
    -- the others' health checks compare their own with it.
    db_wait_p99_ms INTEGER
);

-- One row per registered identifier: the primary key lets exactly one node hold it. The
-- epoch comes from kvt_cluster_epoch at every claim and take-over, so it never repeats: a
-- node's operations carry the epoch of their claim, and one made under an older claim of
-- the same identifier is refused. The incarnation is the claiming process's: a claim is
-- alive only while that very process holds its node's name. No defaults, so that a node of
-- an earlier version cannot claim anything on a database that others fence.
CREATE TABLE kvt_cluster_claim (
    device_id    INTEGER NOT NULL PRIMARY KEY,
    node         VARCHAR(63) NOT NULL,
    since        TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
    epoch        BIGINT NOT NULL,
    incarnation  VARCHAR(32) NOT NULL
);
CREATE INDEX kvt_cluster_claim_node ON kvt_cluster_claim (node);
CREATE SEQUENCE kvt_cluster_epoch;

-- A newcomer on node "requester" asks node "holder" to probe its link for the identifier.
-- answer: NULL while open, 1 when the holder dropped its silent link, 0 when it answered.
CREATE TABLE kvt_cluster_takeover (
    device_id  INTEGER NOT NULL,
    requester  VARCHAR(63) NOT NULL,
    holder     VARCHAR(63) NOT NULL,
    asked      TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
    answer     SMALLINT,
    PRIMARY KEY (device_id, requester)
);
CREATE INDEX kvt_cluster_takeover_holder ON kvt_cluster_takeover (holder);

COMMIT;
