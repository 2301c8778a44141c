// When the database's waits take a server out of the balancer's rotation. A database that
// is slow for every node says nothing against one of them: with every node out, no terminal
// would be served at all.
#pragma once

#include <optional>
#include <vector>

// How much slower than its live peers' median a node must be to leave the rotation.
inline constexpr long long kPeerWaitFactor = 3;

// Whether the server's database waits (the 99th percentile, ms) take it out of the
// rotation. limitMs 0: never. peersMs: nullopt for a single server, which leaves above the
// limit; for a node, its live peers' published waits: it leaves only above the limit and
// above kPeerWaitFactor times their median, and never without live peers.
bool TooSlowForTheBalancer(long long ownMs, long long limitMs,
                           const std::optional<std::vector<long long>>& peersMs);
