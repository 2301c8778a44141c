// One node of several servers on one database: its heartbeat and lease, the claims of the
// identifiers that it serves, and the requests by which another node asks it to probe a
// link. The database holds the cluster's state (db/cluster.sql); the heartbeat, the check of
// the claims after a lost lease and the look for requests run on the database workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/TClusterCore.h"
#include "database/TDbWorkers.h"
#include "protocol/LogTypes.h"

struct TClusterSettings {
    std::string node;  // empty: a single server, no cluster at all
    int leaseSeconds = 15;
};

// What the node asks of the server that it belongs to.
struct TClusterHooks {
    // The identifiers registered here now.
    std::function<std::vector<std::int32_t>()> registeredIds;
    // Closes the links of registered identifiers that are not in kept; answers how many.
    std::function<int(const std::set<std::int32_t>& kept)> closeLinksNotIn;
    // Probes the local link of the identifier for another node: true when it was dropped
    // (or there was none), false when the terminal answered.
    std::function<bool(std::int32_t device)> probeForPeer;
};

class TClusterNode {
public:
    using LogSink = std::function<void(const std::string& text, TColor color)>;

    // The lease as the node sees it. Ordered: the later, the less the node may do.
    enum class Lease {
        Valid,           // renewed within 2/3 of the lease
        NoNewTerminals,  // not renewed for 2/3 of the lease: registrations are refused
        RanOut,          // not renewed within the lease: no passage is relayed
        Starting         // never renewed yet
    };
    static const char* LeaseName(Lease lease);

    TClusterNode(TClusterSettings settings, const tFDbConnectionsParams& params,
                 const TDbShared& shared, TDbWorkers& workers, LogSink log);
    // Stop().
    ~TClusterNode();
    TClusterNode(const TClusterNode&) = delete;
    TClusterNode& operator=(const TClusterNode&) = delete;

    // Starts the heartbeat: at once, then every second. The first heartbeat checks the
    // tables and drops the claims that this node left behind.
    void Start(TClusterHooks hooks);
    // Stops the heartbeat and waits for the pacer; the jobs already posted finish.
    void Stop();
    // Deletes every claim of this node (at the end, after its links are closed).
    void DropOwnClaims();

    const std::string& Node() const { return settings_.node; }
    int LeaseSeconds() const { return settings_.leaseSeconds; }
    Lease State() const;
    bool MayRegister() const { return State() == Lease::Valid; }
    bool MayRelay() const { return State() <= Lease::NoNewTerminals; }
    // Seconds since the last renewal was sent; -1 before the first.
    double SecondsSinceRenewal() const;
    // The tables are there (false until the first check has seen them).
    bool TablesChecked() const { return tablesOk_.load(); }

    // A registration's claim; the connection thread waits for it.
    TClaimResult Claim(std::int32_t device);
    // Deletes this node's claim of the identifier.
    void Release(std::int32_t device);
    // Asks the holder's node to probe its link and waits up to wait for its answer: true
    // when the holder dropped the link.
    bool AskHolderToProbe(std::int32_t device, const std::string& holder,
                          std::chrono::milliseconds wait);

    struct Stats {
        std::atomic<std::uint64_t> claims{0};
        std::atomic<std::uint64_t> refused{0};    // held by another live node
        std::atomic<std::uint64_t> takenOver{0};  // from a node whose lease ran out
        std::atomic<std::uint64_t> claimFailures{0};
        std::atomic<std::uint64_t> leaseLosses{0};  // the lease ran out
        std::atomic<std::uint64_t> linksClosed{0};  // closed after a lost lease: taken over
        std::atomic<std::uint64_t> heartbeatFailures{0};
    };
    Stats& GetStats() { return stats_; }

private:
    void Pace();
    void Beat();  // on a database worker
    void CheckRequests();
    void NoteState();
    void Log(const std::string& text, TColor color) const;
    std::int64_t Now() const;

    const TClusterSettings settings_;
    TDbWorkers& workers_;
    const LogSink log_;
    TClusterHooks hooks_;
    // The registrations' claims and releases (connection threads) go to one of a few cores,
    // chosen by the identifier: a crowd that registers at once is not served one by one,
    // and the claims of one identifier stay in order. The heartbeat and its follow-ups (a
    // worker) and the requests have cores of their own: a slow claim never holds up the lease.
    static constexpr std::size_t kClaimCores = 4;
    TClusterCore& ClaimCore(std::int32_t device) {
        return *claims_[std::size_t(device) % kClaimCores];
    }
    std::vector<std::unique_ptr<TClusterCore>> claims_;
    std::unique_ptr<TClusterCore> lease_;
    std::unique_ptr<TClusterCore> requests_;

    // Steady-clock nanoseconds at which the last successful renewal was sent; 0: never.
    std::atomic<std::int64_t> renewedAt_{0};
    // The lease ran out and the claims have not been checked since.
    std::atomic<bool> recovering_{false};
    std::atomic<bool> tablesOk_{false};
    std::atomic<bool> startedClean_{false};
    std::atomic<bool> beating_{false};  // a heartbeat job is queued or running
    std::atomic<bool> polling_{false};  // a look for requests is queued or running
    std::atomic<bool> heartbeatFailing_{false};
    Lease told_ = Lease::Starting;  // pacer thread only: the state the log last said

    // Guards stop_ (with wake_) and handling_.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::set<std::pair<std::int32_t, std::string>> handling_;  // requests being probed
    std::thread pacer_;
    Stats stats_;
};
