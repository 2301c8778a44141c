// The database side of several servers on one database: a claim per registered identifier,
// a heartbeat per node and the requests by which one node asks another to probe a link
// (the tables of db/cluster.sql). Every operation runs in a transaction of its own, one at
// a time per core, and answers false (with the reason) instead of throwing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/TClaimFence.h"
#include "database/UDatabaseCore.h"

// The script that creates the tables, named wherever they are missing, and the ones that
// bring the tables of an earlier version up to date, in this order.
inline constexpr const char* kClusterScript = "db/cluster.sql";
inline constexpr const char* kClusterUpgradeScript = "db/cluster-upgrade.sql";
inline constexpr const char* kClusterIncarnationScript = "db/cluster-upgrade-incarnation.sql";

// Which version of db/cluster.sql made the tables.
enum class ClusterTables {
    Current,
    WithoutEpoch,       // claims without an epoch: db/cluster-upgrade.sql first
    WithoutIncarnation  // heartbeats and claims without an incarnation
};

// One process that runs as a node: the name's holder is one incarnation at a time.
struct Incarnation {
    std::string id;       // 128 random bits, hex
    std::string host;     // the host name
    std::string started;  // the process's start, its own clock in UTC (ISO 8601)
};

// The heartbeat's outcome for a node name.
struct HeartbeatResult {
    enum class Kind {
        Renewed,  // the row is this incarnation's, renewed now
        Held,     // taking the name: another live incarnation holds it (holder)
        Lost,     // renewing: another incarnation holds the name now (holder)
        Failed    // the database could not be asked (error)
    };
    Kind kind = Kind::Failed;
    Incarnation holder;
    std::string error;
    // The database answered (also with an error such as a lock conflict): its path works.
    bool answered = false;
};

struct TClaimResult {
    enum class Kind {
        Claimed,  // this node holds the identifier now
        Held,     // a live node holds it (holder; empty while another node's claim is open)
        Failed    // the database could not be asked (error)
    };
    Kind kind = Kind::Failed;
    std::string holder;
    // The claim was taken over from this node, whose heartbeat had run out.
    std::string takenFrom;
    // Claimed: the claim's epoch, which this node's operations for the identifier carry.
    std::int64_t epoch = 0;
    std::string error;
};

// One claim of a node: the identifier and its epoch.
struct TClaim {
    std::int32_t device = 0;
    std::int64_t epoch = 0;
    bool operator<(const TClaim& o) const {
        return device != o.device ? device < o.device : epoch < o.epoch;
    }
    bool operator==(const TClaim& o) const = default;
};

// One open request to probe a link: the identifier and the node that asks.
struct TTakeOverRequest {
    std::int32_t device = 0;
    std::string requester;
};

class TClusterCore : public TDBcore {
public:
    using TDBcore::TDBcore;
    ~TClusterCore() override = default;

    // The cluster's tables that the database lacks (upper case), or nullopt with error set
    // when the database could not be asked.
    std::optional<std::vector<std::string>> MissingTables(std::string& error);
    // The version of the tables (which are there), or nullopt with error set when the
    // database could not be asked.
    std::optional<ClusterTables> TablesVersion(std::string& error);
    // The heartbeat of the node name's row, in one statement (a compare-and-set). Taking
    // (the process's first): the row is inserted, or taken where it is this incarnation's or
    // its heartbeat is not alive; otherwise Held. Renewing: only where the row is still this
    // incarnation's (or absent); otherwise Lost.
    // waitP99Ms: the node's database waits, published for the others' health checks.
    HeartbeatResult Heartbeat(const std::string& node, const Incarnation& me, int leaseSeconds,
                              bool taking, std::int32_t waitP99Ms = 0);
    // The published waits (ms) of the other node names whose heartbeat is alive.
    bool PeerWaits(const std::string& node, std::vector<long long>& waits, std::string& error);
    // Removes the claims of the node name that other incarnations left behind: a process
    // that has just taken the name holds no link yet.
    bool DropLeftBehind(const std::string& node, const std::string& incarnation,
                        std::string& error);
    // Removes every claim of this incarnation (at its end).
    bool DropClaims(const std::string& node, const std::string& incarnation, std::string& error);
    // How many other node names renewed their heartbeat within the last 1.5 s (they renew
    // every second): nodes that serve now. nullopt with error set when the database could
    // not be asked.
    std::optional<int> LivePeers(const std::string& node, std::string& error);
    // Deletes the name's heartbeat row while it is this incarnation's: a process that ends
    // lets go of its name, so that the next process of the name starts at once.
    bool LetGoOfName(const std::string& node, const std::string& incarnation, std::string& error);
    // Claims the identifier for the incarnation with a new epoch, in one statement: inserts
    // the claim, takes over the claim of a process whose heartbeat is not alive (or that
    // holds its name no more; judged by the database in that statement), or renews one that
    // this incarnation left behind. Of two nodes racing for one identifier, one wins.
    TClaimResult Claim(std::int32_t device, const std::string& node,
                       const std::string& incarnation);
    // Claim's one statement (parameters: identifier, node, incarnation; one row: outcome,
    // holder, epoch), for whoever must run it inside a transaction of its own.
    static const std::string& ClaimStatement();
    // Deletes the incarnation's claim of the identifier while it has that epoch (a claim of
    // another node or process, or a newer one, stays).
    // deleted, when given, tells whether there was such a claim.
    bool Release(std::int32_t device, const std::string& node, const std::string& incarnation,
                 std::int64_t epoch, std::string& error, bool* deleted = nullptr);
    // The claims that the incarnation holds.
    bool ClaimsOf(const std::string& node, const std::string& incarnation,
                  std::vector<TClaim>& claims, std::string& error);

    // The newcomer's node asks the holder's node to probe its link (replacing an older
    // request of the same pair).
    bool AskTakeOver(std::int32_t device, const std::string& requester, const std::string& holder,
                     std::string& error);
    // Open requests addressed to the node.
    bool OpenRequests(const std::string& holder, std::vector<TTakeOverRequest>& requests,
                      std::string& error);
    // The holder's answer: true when it dropped its link.
    bool AnswerTakeOver(std::int32_t device, const std::string& requester, bool dropped,
                        std::string& error);
    // The answer to a request: nullopt while open (or when it could not be read, error set),
    // otherwise whether the holder dropped its link.
    std::optional<bool> TakeOverAnswer(std::int32_t device, const std::string& requester,
                                       std::string& error);
    bool ForgetTakeOver(std::int32_t device, const std::string& requester, std::string& error);

private:
    // Runs one operation; false with the reason in error when it could not run or failed.
    // answered, when given, tells whether the database answered (success, or an error of
    // its own rather than a lost connection or a timeout).
    bool Run(const std::function<void(Operation&)>& body, std::string& error,
             bool* answered = nullptr);
};
