-- What several KVT servers on one database need beside the site's own objects: which node
-- serves which terminal (a claim per registered identifier), each node's heartbeat, and the
-- requests by which one node asks another to probe a link that may be stale.
-- An isql-fb script; run it once on the site's database before the first node with
-- [Cluster] Node set starts. The server never creates these tables itself.

-- One row per node, renewed by that node every second. A node whose heartbeat is older
-- than its lease is dead to the others, and its claims may be taken over.
CREATE TABLE kvt_cluster_node (
    node       VARCHAR(63) NOT NULL PRIMARY KEY,
    heartbeat  TIMESTAMP NOT NULL,
    lease_s    INTEGER NOT NULL
);

-- One row per registered identifier: the primary key lets exactly one node hold it.
CREATE TABLE kvt_cluster_claim (
    device_id  INTEGER NOT NULL PRIMARY KEY,
    node       VARCHAR(63) NOT NULL,
    since      TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL
);
CREATE INDEX kvt_cluster_claim_node ON kvt_cluster_claim (node);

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
