// One node of several servers on one database: its heartbeat and lease, the claims of the
// identifiers that it serves, and the requests by which another node asks it to probe a
// link. The database holds the cluster's state (db/cluster.sql) and is the arbiter: a node's
// memory of its lease only makes it refuse early, and whatever it journals for a claimed
// identifier is checked against the claim row in the same transaction (TClaimFence).
//
// Threads: the heartbeat has a thread and an attachment of its own and waits behind nothing;
// a watcher thread tells the lease's changes and hands the look for requests, the probes and
// the clean-up of stale claims to a small bounded executor of the node's own.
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
    // Ends the links of registered identifiers that are not in kept (another node took them
    // over); answers how many.
    std::function<int(const std::set<std::int32_t>& kept)> closeLinksNotIn;
    // Probes the local link of the identifier for another node: true when it was dropped
    // (or there was none), false when the terminal answered.
    std::function<bool(std::int32_t device)> probeForPeer;
    // The node's name is held by another live process: this one must not run as the node.
    // Called once, with the log line's text, on the heartbeat thread.
    std::function<void(const std::string& text)> startRefused;
    // Ends every registered link with "SD": this node cannot serve them, another can.
    // Answers how many.
    std::function<int()> sendAway;
};

class TClusterNode {
public:
    using LogSink = std::function<void(const std::string& text, TColor color)>;
    using Clock = std::chrono::steady_clock;

    // The lease as the node sees it. Ordered: the later, the less the node may do.
    enum class Lease {
        Valid,           // renewed within 2/3 of the lease
        NoNewTerminals,  // not renewed for 2/3 of the lease: registrations are refused
        RanOut,          // not renewed within the lease: no passage is relayed
        NameHeld,        // another process holds the node's name: nothing, for good
        Starting         // never renewed yet
    };
    static const char* LeaseName(Lease lease);

    TClusterNode(TClusterSettings settings, const tFDbConnectionsParams& params,
                 const TDbShared& shared, LogSink log);
    // Stop().
    ~TClusterNode();
    TClusterNode(const TClusterNode&) = delete;
    TClusterNode& operator=(const TClusterNode&) = delete;

    // Starts the heartbeat: at once, then every second. The first heartbeat checks the
    // tables and drops the claims that this node left behind.
    void Start(TClusterHooks hooks);
    // Stops the heartbeat, the watcher and the probes (their jobs already running finish).
    void Stop();
    // Deletes every claim of this process and lets go of the node's name (at the end, after
    // its links are closed and Stop).
    void DropOwnClaims();

    const std::string& Node() const { return settings_.node; }
    // This process as the holder of the node's name.
    const Incarnation& Self() const { return self_; }
    int LeaseSeconds() const { return settings_.leaseSeconds; }
    Lease State() const;
    bool MayRegister() const { return State() == Lease::Valid; }
    bool MayRelay() const { return State() <= Lease::NoNewTerminals; }
    // When the lease runs out as the node knows it now: the last renewal's sending plus the
    // lease, which the database's own reckoning (from the renewal's arrival) never precedes.
    // In the past while the node may not relay.
    Clock::time_point LeaseEnd() const;
    // The database waits (99th percentile, ms) that the other live nodes published with
    // their heartbeats, as read after this node's last renewal.
    std::vector<long long> PeerWaits() const;
    // Seconds since the last renewal was sent; -1 before the first.
    double SecondsSinceRenewal() const;
    // The tables are there and current (false until the first check has seen them).
    bool TablesChecked() const { return tablesOk_.load(); }

    // A registration's claim; the connection thread waits for it.
    TClaimResult Claim(std::int32_t device);
    // Deletes this node's claim of the identifier while it has that epoch.
    void Release(std::int32_t device, std::int64_t epoch);
    // The fence for this node's operations under the claim of that epoch.
    TClaimFence Fence(std::int32_t device, std::int64_t epoch) const;
    // Asks the holder's node to probe its link and waits up to wait for its answer: true
    // when the holder dropped the link.
    bool AskHolderToProbe(std::int32_t device, const std::string& holder,
                          std::chrono::milliseconds wait);

    struct Stats {
        std::atomic<std::uint64_t> claims{0};
        std::atomic<std::uint64_t> refused{0};    // held by another live node
        std::atomic<std::uint64_t> takenOver{0};  // from a node whose lease ran out
        std::atomic<std::uint64_t> claimFailures{0};
        std::atomic<std::uint64_t> leaseLosses{0};    // the lease ran out
        std::atomic<std::uint64_t> linksClosed{0};    // closed after a lost lease: taken over
        std::atomic<std::uint64_t> linksSentAway{0};  // ended while the node could not serve
        std::atomic<std::uint64_t> heartbeatFailures{0};
        std::atomic<std::uint64_t> fenceRefusals{0};       // operations the claim's check refused
        std::atomic<std::uint64_t> staleClaimsDeleted{0};  // claims no link stood behind
        std::atomic<std::uint64_t> probesRefused{0};       // requests the executor had no room for
    };
    Stats& GetStats() { return stats_; }

private:
    void Beat();  // on the heartbeat thread
    // The first contact: checks the tables, takes the name and drops what earlier processes
    // of the name left behind; true when the node may start.
    bool TakeName();
    // Logs the holder of the name and stops for good (the beats end).
    void YieldName(const Incarnation& holder, bool atStart);
    void BeatLoop();
    void Watch();  // on the watcher thread
    void CheckRequests();
    void DeleteStaleClaims();
    // Posts job to the executor unless one with the same flag is queued or running.
    void PostOnce(std::atomic<bool>& busy, std::function<void()> job);
    void NoteState();
    // On the watcher: ends the links while the lease has run out and another node can serve
    // them (see SendAway in the .cpp).
    void SendAwayIfStranded();
    void Log(const std::string& text, TColor color) const;
    std::int64_t Now() const;
    // Sleeps until when or until Stop; false when stopping.
    bool SleepUntil(Clock::time_point when);

    const TClusterSettings settings_;
    const Incarnation self_;
    const LogSink log_;
    TClusterHooks hooks_;
    // The registrations' claims and releases (connection threads) go to one of a few cores,
    // chosen by the identifier: a crowd that registers at once is not served one by one,
    // and the claims of one identifier stay in order. The heartbeat (its own thread) and the
    // requests (the executor) have cores of their own: a slow claim never holds up the lease.
    static constexpr std::size_t kClaimCores = 4;
    TClusterCore& ClaimCore(std::int32_t device) {
        return *claims_[std::size_t(device) % kClaimCores];
    }
    std::vector<std::unique_ptr<TClusterCore>> claims_;
    std::unique_ptr<TClusterCore> lease_;     // heartbeat thread only
    std::unique_ptr<TClusterCore> requests_;  // the executor's jobs, one at a time

    // Steady-clock nanoseconds at which the last successful renewal was sent; 0: never.
    std::atomic<std::int64_t> renewedAt_{0};
    // The lease ran out and the claims have not been checked since.
    std::atomic<bool> recovering_{false};
    std::atomic<bool> tablesOk_{false};
    std::atomic<bool> startedClean_{false};
    std::atomic<bool> polling_{false};   // a look for requests is queued or running
    std::atomic<bool> cleaning_{false};  // a clean-up of stale claims is queued or running
    std::atomic<bool> heartbeatFailing_{false};
    // Another process holds the node's name (at the start, or it took it since): set once.
    std::atomic<bool> nameHeld_{false};
    // Steady-clock nanoseconds at which the database last answered a heartbeat (a renewal,
    // or an error of its own such as a lock conflict): its path works.
    std::atomic<std::int64_t> answeredAt_{0};
    // Another node served (LivePeers) when this node last failed to renew while the database
    // answered it, and when that was (steady-clock nanoseconds).
    std::atomic<bool> peersAlive_{false};
    std::atomic<std::int64_t> peersAt_{0};
    bool sendingAway_ = false;  // watcher thread only: the log said so in this outage
    TDbWaits* const waits_;     // the server's database waits, published with the heartbeat
    // Guards peerWaits_ (a leaf: nothing is locked under it).
    mutable std::mutex peersMutex_;
    std::vector<long long> peerWaits_;
    Lease told_ = Lease::Starting;  // watcher thread only: the state the log last said

    // Guards stop_ (with wake_) and handling_.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::set<std::pair<std::int32_t, std::string>> handling_;  // requests being probed
    Stats stats_;
    // A probe waits up to its echo time, so a burst of requests after a site's power blip
    // runs a few at a time, and what the queue cannot hold waits for a later look.
    static constexpr int kProbeThreads = 8;
    static constexpr std::size_t kProbeQueue = 256;
    std::unique_ptr<TDbWorkers> executor_;
    std::thread heart_;
    std::thread watcher_;
};
