// The claim under which a node works for one registered identifier, and its check in the
// database. With several nodes the database is the arbiter, not a node's memory: whatever a
// node journals for the identifier commits in a transaction that first locks the claim row
// and checks, in that transaction, that the row still names this node and process
// (incarnation) with the epoch its claim got, and that the process's heartbeat is alive by
// the database's clock (HeartbeatAliveSql).
// The lock makes a take-over of the row wait for the transaction, and a transaction wait
// for a take-over under way, so the two never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "database/FbAccess.h"

struct TClaimFence {
    std::int32_t device = 0;
    std::string node;
    // The process that claimed: a claim is alive only while this process holds the name.
    std::string incarnation;
    std::int64_t epoch = 0;
    // When the node's lease runs out as the node knows it now (its own clock; it moves on
    // with every renewal): no wait of an operation under this claim outlasts it. Empty: no
    // lease bounds it.
    std::function<std::chrono::steady_clock::time_point()> leaseEnd;
};

// How far a heartbeat may lie in the database's future and still count. One further ahead
// was written before the database server's clock went back: it counts as dead until its
// node renews it (within a second), so that a clock step never extends a lease.
inline constexpr int kHeartbeatSlackSeconds = 1;

// The condition (SQL) under which the heartbeat row `row` (a table alias of kvt_cluster_node)
// is alive: now - lease <= heartbeat <= now + slack, with now the moment it is judged.
std::string HeartbeatAliveSql(const std::string& row);

enum class TFenceCheck {
    Holds,        // the claim is this process's with this epoch, and its lease is valid
    LeaseLapsed,  // the claim is still this process's, but its heartbeat is not alive
    Lost          // the claim names another node, process or epoch, or is gone
};

// Locks the claim row in the transaction and checks it, in one statement; with release, a
// claim that holds is deleted in the same statement (the end of a link). A lock conflict (a
// take-over under way) throws as any lock conflict does.
TFenceCheck CheckFence(FbConnection& link, FbTransaction& transaction, const TClaimFence& fence,
                       bool release = false);
