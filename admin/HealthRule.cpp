/*
 * Compares a server's wait with a fixed limit first, then with the median of its peers.
 */
#include "admin/HealthRule.h"

#include <algorithm>

bool TooSlowForTheBalancer(long long ownMs, long long limitMs,
                           const std::optional<std::vector<long long>>& peersMs) {
    if (limitMs == 0 || ownMs <= limitMs) return false;
    if (!peersMs) return true;
    if (peersMs->empty()) return false;
    std::vector<long long> sorted = *peersMs;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // The median, doubled so that two middle values need no division.
    const long long median2 = n % 2 ? 2 * sorted[n / 2] : sorted[n / 2 - 1] + sorted[n / 2];
    // Peers at 10 and 20 ms give median2 30: 46 ms exceeds it (92 > 90), 45 does not.
    return 2 * ownMs > kPeerWaitFactor * median2;
}
