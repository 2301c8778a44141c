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

#include "database/UDatabaseCore.h"

// The script that creates the tables, named wherever they are missing.
inline constexpr const char* kClusterScript = "db/cluster.sql";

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
    std::string error;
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
    // Renews the node's heartbeat (inserting its row the first time) with its lease.
    bool Heartbeat(const std::string& node, int leaseSeconds, std::string& error);
    // Removes every claim of the node: a node that starts holds no link.
    bool DropClaims(const std::string& node, std::string& error);
    // Claims the identifier for the node: inserts the claim, or takes over the claim of a
    // node whose heartbeat has run out. Of two nodes racing for one identifier, one wins.
    TClaimResult Claim(std::int32_t device, const std::string& node);
    // Deletes the node's claim of the identifier (a claim of another node stays).
    bool Release(std::int32_t device, const std::string& node, std::string& error);
    // The identifiers that the node holds.
    bool ClaimsOf(const std::string& node, std::vector<std::int32_t>& devices, std::string& error);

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
    bool Run(const std::function<void(Operation&)>& body, std::string& error);
};
