// The cluster's claims and heartbeats in a real database: embedded, and through a Firebird
// server when KVT_FB_SERVER_PASSWORD says how to reach one.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/FbScript.h"
#include "database/PassageBatches.h"
#include "database/TClusterCore.h"
#include "database/tests/DbTestSupport.h"
#include "tests/support/LoopbackClient.h"

namespace {

using Where = TestDatabase::Where;
using Content = TestDatabase::Content;
using Kind = TClaimResult::Kind;

class ClusterDb : public testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        if (GetParam() == Where::Server && ServerPassword().empty())
            GTEST_SKIP() << "KVT_FB_SERVER_PASSWORD is not set: no Firebird server to use";
        db_ = std::make_unique<TestDatabase>(GetParam(), Content::SchemaOnly);
        params_ = db_->Params();
    }
    void TearDown() override {
        cores_.clear();
        db_.reset();
    }
    void CreateTables() { db_->Run(ReadTextFile(SourcePath("db/cluster.sql"))); }
    // The steps name processes: "A" is node A's process, "A2" another process of node A.
    static std::string NodeOf(const std::string& process) { return process.substr(0, 1); }
    static Incarnation Self(const std::string& process) {
        return {"inc-" + process, "host-" + process, "2026-01-01T00:00:00Z"};
    }
    // The process's heartbeat; taking: its first, which takes the name.
    HeartbeatResult Beat(const std::string& process, int leaseSeconds, bool taking = true) {
        return Core(process).Heartbeat(NodeOf(process), Self(process), leaseSeconds, taking);
    }
    void Age(const std::string& process, int seconds) {
        db_->Run("UPDATE kvt_cluster_node SET heartbeat = DATEADD(SECOND, " +
                 std::to_string(-seconds) + ", CURRENT_TIMESTAMP) WHERE node = '" +
                 NodeOf(process) + "';");
    }
    // A core of its own per process, as every node has.
    TClusterCore& Core(const std::string& node) {
        auto& core = cores_[node];
        if (!core) {
            core = std::make_unique<TClusterCore>(params_, 0);
            core->SetDBactive(true);
        }
        return *core;
    }
    // Whether another transaction holds the claim row of device (a nowait lock fails).
    bool RowLocked(int device) {
        FbConnection link;
        link.Attach(db_->ConnectionName(), db_->Login());
        FbTransaction tx(link);
        tx.Start();
        try {
            FbStatement lock(link, tx);
            lock.Prepare("SELECT 1 FROM kvt_cluster_claim WHERE device_id = ? WITH LOCK");
            lock.Execute({std::int32_t(device)});
            lock.Close();
        } catch (const FbError& e) {
            if (e.LockConflict()) return true;
            throw;
        }
        return false;
    }
    std::string Holder(int device) {
        const auto rows = db_->Column("SELECT node FROM kvt_cluster_claim WHERE device_id = " +
                                      std::to_string(device));
        return rows.empty() ? "" : rows[0];
    }

    std::unique_ptr<TestDatabase> db_;
    tFDbConnectionsParams params_;
    std::map<std::string, std::unique_ptr<TClusterCore>> cores_;
};

enum class Op {
    Beat,     // node renews its heartbeat with a lease of `device` seconds
    Age,      // node's heartbeat is set `device` seconds into the past (negative: the future)
    DropOwn,  // node deletes its claims (at its end)
    Claim,    // node claims device: expect kind, and who ("Held": the holder; "Claimed":
              // the node it was taken over from)
    Release,  // node deletes its claim of device
    Holder    // the claim row of device names `who` ("" for none)
};

struct Step {
    const char* node;
    Op op;
    int device;
    Kind kind = Kind::Claimed;
    const char* who = "";
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST_P(ClusterDb, ClaimsAsATable) {
    const Case cases[] = {
        {"insert", {{"A", Op::Beat, 15}, {"A", Op::Claim, 5}, {"", Op::Holder, 5, {}, "A"}}},
        {"refused while the holder lives",
         {{"A", Op::Beat, 15},
          {"B", Op::Beat, 15},
          {"A", Op::Claim, 5},
          {"B", Op::Claim, 5, Kind::Held, "A"},
          {"A", Op::Age, 10},  // younger than its lease
          {"B", Op::Claim, 5, Kind::Held, "A"},
          {"", Op::Holder, 5, {}, "A"}}},
        {"stale take-over",
         {{"A", Op::Beat, 15},
          {"A", Op::Claim, 5},
          {"A", Op::Age, 16},
          {"B", Op::Beat, 15},
          {"B", Op::Claim, 5, Kind::Claimed, "A"},
          {"", Op::Holder, 5, {}, "B"},
          {"A", Op::Beat, 15},  // back, but the claim stays with the node that took it
          {"A", Op::Claim, 5, Kind::Held, "B"}}},
        {"the holder's own lease counts",
         {{"A", Op::Beat, 60},
          {"A", Op::Claim, 5},
          {"A", Op::Age, 30},
          {"B", Op::Claim, 5, Kind::Held, "A"}}},
        {"a holder that never beat is dead",
         {{"A", Op::Claim, 5}, {"B", Op::Claim, 5, Kind::Claimed, "A"}}},
        {"delete",
         {{"A", Op::Beat, 15},
          {"A", Op::Claim, 5},
          {"B", Op::Release, 5},  // only the holder's own release counts
          {"", Op::Holder, 5, {}, "A"},
          {"A", Op::Release, 5},
          {"", Op::Holder, 5, {}, ""},
          {"B", Op::Claim, 5},
          {"", Op::Holder, 5, {}, "B"}}},
        {"a claim this node left behind is its own",
         {{"A", Op::Beat, 15}, {"A", Op::Claim, 5}, {"A", Op::Claim, 5}}},
        {"identifiers apart",
         {{"A", Op::Beat, 15},
          {"A", Op::Claim, 5},
          {"B", Op::Claim, 6},
          {"", Op::Holder, 6, {}, "B"}}},
        {"another process of the name neither renews nor deletes a live process's claim",
         {{"A", Op::Beat, 15},
          {"A", Op::Claim, 5},
          {"A2", Op::Claim, 5, Kind::Held, "A"},
          {"A2", Op::DropOwn, 0},
          {"", Op::Holder, 5, {}, "A"}}},
        {"the claims of a process that lost its name are dead",
         {{"A", Op::Beat, 15},
          {"A", Op::Claim, 5},
          {"A", Op::Age, 16},
          {"A2", Op::Beat, 15},  // takes the name: A's claims stand for nobody
          {"B", Op::Beat, 15},
          {"B", Op::Claim, 5, Kind::Claimed, "A"},
          {"", Op::Holder, 5, {}, "B"}}},
        {"a heartbeat in the future is no live holder (the clock went back)",
         {{"A", Op::Beat, 15},
          {"A", Op::Claim, 5},
          {"A", Op::Age, -60},
          {"B", Op::Claim, 5, Kind::Claimed, "A"}}},
    };
    CreateTables();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->Run("DELETE FROM kvt_cluster_claim; DELETE FROM kvt_cluster_node;");
        // The epoch of each node's last claim of each identifier: a release names it.
        std::map<std::pair<std::string, int>, std::int64_t> epochs;
        int stepNo = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++stepNo));
            std::string error;
            switch (s.op) {
                case Op::Beat: {
                    const HeartbeatResult r = Beat(s.node, s.device);
                    ASSERT_EQ(int(r.kind), int(HeartbeatResult::Kind::Renewed)) << r.error;
                    break;
                }
                case Op::Age:
                    Age(s.node, s.device);
                    break;
                case Op::DropOwn:
                    ASSERT_TRUE(Core(s.node).DropClaims(NodeOf(s.node), Self(s.node).id, error))
                        << error;
                    break;
                case Op::Claim: {
                    const TClaimResult r =
                        Core(s.node).Claim(s.device, NodeOf(s.node), Self(s.node).id);
                    ASSERT_EQ(int(r.kind), int(s.kind)) << r.error;
                    EXPECT_EQ(s.kind == Kind::Held ? r.holder : r.takenFrom, s.who);
                    if (r.kind == Kind::Claimed) {
                        // Every claim, a renewal or a take-over included, gets a new epoch.
                        for (const auto& [key, epoch] : epochs) EXPECT_GT(r.epoch, epoch);
                        epochs[{s.node, s.device}] = r.epoch;
                    }
                    break;
                }
                case Op::Release:
                    ASSERT_TRUE(Core(s.node).Release(s.device, NodeOf(s.node), Self(s.node).id,
                                                     epochs[{s.node, s.device}], error))
                        << error;
                    break;
                case Op::Holder:
                    EXPECT_EQ(Holder(s.device), s.who);
                    break;
            }
        }
    }
}

TEST_P(ClusterDb, ANodeNameIsHeldByOneProcessAtATime) {
    using Beats = HeartbeatResult::Kind;
    enum class Act { Take, Renew, Age };
    struct NameStep {
        const char* process;
        Act act;
        int arg = 15;  // the lease (Take, Renew); seconds into the past (Age; < 0: future)
        Beats kind = Beats::Renewed;
        const char* holder = "";  // the process named as the name's holder (Held, Lost)
    };
    const std::pair<const char*, std::vector<NameStep>> cases[] = {
        {"a second process is refused while the first lives",
         {{"A", Act::Take},
          {"A2", Act::Take, 15, Beats::Held, "A"},
          {"A", Act::Renew},
          {"A", Act::Age, 10},
          {"A2", Act::Take, 15, Beats::Held, "A"},
          {"A", Act::Take}}},  // the first again (a retried first beat): still its own
        {"once the first's lease ran out the second takes the name, and the first has lost it",
         {{"A", Act::Take},
          {"A", Act::Age, 16},
          {"A2", Act::Take},
          {"A", Act::Renew, 15, Beats::Lost, "A2"},
          {"A", Act::Take, 15, Beats::Held, "A2"},
          {"A2", Act::Renew}}},
        {"a renewal never takes the name, even from a dead process",
         {{"A", Act::Take}, {"A", Act::Age, 16}, {"A2", Act::Renew, 15, Beats::Lost, "A"}}},
        {"a heartbeat in the future (the clock went back) keeps no name",
         {{"A", Act::Take}, {"A", Act::Age, -60}, {"A2", Act::Take}}},
        {"names apart", {{"A", Act::Take}, {"B", Act::Take}, {"A", Act::Renew}}},
    };
    CreateTables();
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        db_->Run("DELETE FROM kvt_cluster_node;");
        int stepNo = 0;
        for (const NameStep& s : steps) {
            SCOPED_TRACE("step " + std::to_string(++stepNo));
            if (s.act == Act::Age) {
                Age(s.process, s.arg);
                continue;
            }
            const HeartbeatResult r = Beat(s.process, s.arg, s.act == Act::Take);
            ASSERT_EQ(int(r.kind), int(s.kind)) << r.error;
            if (s.kind == Beats::Renewed) continue;
            // The refusal names the holder: its process, host and start.
            EXPECT_EQ(r.holder.id, Self(s.holder).id);
            EXPECT_EQ(r.holder.host, Self(s.holder).host);
            EXPECT_EQ(r.holder.started, Self(s.holder).started);
        }
    }
}

TEST_P(ClusterDb, ANodeReadsTheWaitsThatItsLivePeersPublish) {
    CreateTables();
    const std::pair<const char*, int> published[] = {{"A", 100}, {"B", 500}, {"C", 900}};
    for (const auto& [process, ms] : published) {
        const HeartbeatResult r = Core(process).Heartbeat(process, Self(process), 15, true, ms);
        ASSERT_EQ(int(r.kind), int(HeartbeatResult::Kind::Renewed)) << r.error;
    }
    Age("C", 16);  // dead: its waits say nothing about now
    std::vector<long long> waits;
    std::string error;
    ASSERT_TRUE(Core("A").PeerWaits("A", waits, error)) << error;
    EXPECT_EQ(waits, std::vector<long long>{500});
}

TEST_P(ClusterDb, TheUpgradesBringEarlierTablesToTheCurrentVersion) {
    // The tables of the first db/cluster.sql, with a node and its claim.
    db_->Run(R"(
CREATE TABLE kvt_cluster_node (node VARCHAR(63) NOT NULL PRIMARY KEY,
    heartbeat TIMESTAMP NOT NULL, lease_s INTEGER NOT NULL);
CREATE TABLE kvt_cluster_claim (device_id INTEGER NOT NULL PRIMARY KEY,
    node VARCHAR(63) NOT NULL, since TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL);
CREATE INDEX kvt_cluster_claim_node ON kvt_cluster_claim (node);
CREATE TABLE kvt_cluster_takeover (device_id INTEGER NOT NULL, requester VARCHAR(63) NOT NULL,
    holder VARCHAR(63) NOT NULL, asked TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
    answer SMALLINT, PRIMARY KEY (device_id, requester));
COMMIT;
INSERT INTO kvt_cluster_node VALUES ('A', CURRENT_TIMESTAMP, 15);
INSERT INTO kvt_cluster_claim (device_id, node) VALUES (5, 'A');
COMMIT;
)");
    const auto version = [&] {
        std::string error;
        const auto v = Core("B").TablesVersion(error);
        EXPECT_TRUE(v) << error;
        return v ? int(*v) : -1;
    };
    EXPECT_EQ(version(), int(ClusterTables::WithoutEpoch));
    db_->Run(ReadTextFile(SourcePath("db/cluster-upgrade.sql")));
    EXPECT_EQ(version(), int(ClusterTables::WithoutIncarnation));
    db_->Run(ReadTextFile(SourcePath("db/cluster-upgrade-incarnation.sql")));
    EXPECT_EQ(version(), int(ClusterTables::Current));
    // A node of the previous version can neither beat nor claim here any more.
    EXPECT_ANY_THROW(
        db_->Run("UPDATE OR INSERT INTO kvt_cluster_node (node, heartbeat, lease_s) VALUES ('C', "
                 "CURRENT_TIMESTAMP, 15) MATCHING (node);"));
    EXPECT_ANY_THROW(
        db_->Run("INSERT INTO kvt_cluster_claim (device_id, node, epoch) VALUES (6, 'C', 1);"));
    // This version can, and the claim of the stopped node is gone.
    ASSERT_EQ(int(Beat("B", 15).kind), int(HeartbeatResult::Kind::Renewed));
    const TClaimResult r = Core("B").Claim(5, "B", Self("B").id);
    EXPECT_EQ(int(r.kind), int(Kind::Claimed)) << r.error;
    EXPECT_EQ(r.takenFrom, "");
}

TEST_P(ClusterDb, TwoNodesRacingForOneIdentifierOneWins) {
    CreateTables();
    constexpr int kDevices = 30;
    // Each node claims every identifier, both at once; the second round races to take over
    // the claims of a node whose lease ran out.
    const auto race = [&](const std::string& first, const std::string& second) {
        std::vector<Kind> won[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            const std::string node = t == 0 ? first : second;
            threads.emplace_back([&, t, node, core = &Core(node)] {
                for (int d = 1; d <= kDevices; ++d)
                    won[t].push_back(core->Claim(d, node, Self(node).id).kind);
            });
        }
        for (auto& th : threads) th.join();
        for (int d = 1; d <= kDevices; ++d) {
            SCOPED_TRACE("device " + std::to_string(d));
            const Kind a = won[0][std::size_t(d - 1)], b = won[1][std::size_t(d - 1)];
            ASSERT_NE(a, Kind::Failed);
            ASSERT_NE(b, Kind::Failed);
            EXPECT_NE(a == Kind::Claimed, b == Kind::Claimed) << "exactly one node wins";
            EXPECT_EQ(Holder(d), a == Kind::Claimed ? first : second);
        }
    };
    for (const char* node : {"A", "B", "C", "D"})
        ASSERT_EQ(int(Beat(node, 15).kind), int(HeartbeatResult::Kind::Renewed));
    {
        SCOPED_TRACE("free identifiers");
        race("A", "B");
    }
    db_->Run(
        "UPDATE kvt_cluster_claim SET node = 'A', incarnation = 'inc-A'; UPDATE "
        "kvt_cluster_node SET heartbeat = "
        "DATEADD(SECOND, -30, CURRENT_TIMESTAMP) WHERE node = 'A';");
    {
        SCOPED_TRACE("a dead node's identifiers");
        race("C", "D");
    }
}

TEST_P(ClusterDb, MissingTablesAreNamed) {
    std::string error;
    auto missing = Core("A").MissingTables(error);
    ASSERT_TRUE(missing) << error;
    EXPECT_EQ(*missing, (std::vector<std::string>{"KVT_CLUSTER_NODE", "KVT_CLUSTER_CLAIM",
                                                  "KVT_CLUSTER_TAKEOVER"}));
    CreateTables();
    missing = Core("A").MissingTables(error);
    ASSERT_TRUE(missing) << error;
    EXPECT_TRUE(missing->empty());
}

TEST_P(ClusterDb, TakeOverRequestsGoBetweenNodes) {
    CreateTables();
    std::string error;
    ASSERT_TRUE(Core("B").AskTakeOver(7, "B", "A", error)) << error;
    ASSERT_TRUE(Core("C").AskTakeOver(8, "C", "Z", error)) << error;
    std::vector<TTakeOverRequest> open;
    ASSERT_TRUE(Core("A").OpenRequests("A", open, error)) << error;
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].device, 7);
    EXPECT_EQ(open[0].requester, "B");
    EXPECT_FALSE(Core("B").TakeOverAnswer(7, "B", error)) << "open: no answer yet";
    ASSERT_TRUE(Core("A").AnswerTakeOver(7, "B", true, error)) << error;
    EXPECT_EQ(Core("B").TakeOverAnswer(7, "B", error), std::optional<bool>(true));
    ASSERT_TRUE(Core("A").OpenRequests("A", open, error));
    EXPECT_TRUE(open.empty()) << "answered requests are not open";
    ASSERT_TRUE(Core("B").ForgetTakeOver(7, "B", error));
    EXPECT_FALSE(Core("B").TakeOverAnswer(7, "B", error));
}

// Interleavings of a node's fenced passages with take-overs of its claim. Each step is one
// node's action; a passage runs under the epoch of that node's last claim of the identifier.
enum class Act {
    Beat,         // node renews its heartbeat with a lease of `arg` seconds
    Age,          // node's heartbeat is set `arg` seconds into the past (negative: the future)
    Claim,        // node claims device: expect kind, who (Held: the holder, "" while it is
                  // locked; Claimed: the node it was taken from)
    Pass,         // node's passage: expect outcome
    Close,        // node's closing passage: expect outcome (it deletes the claim)
    SlowPass,     // node's passage starts and holds the claim row for a while (in the
                  // background; the step returns once the row is locked)
    SlowPassEnd,  // the slow passage ends: expect outcome
    OpenClaim,    // node claims device in a transaction that stays open (a slow newcomer)
    CommitClaim,  // that transaction commits
    Journal,      // device has `arg` rows in the journal (passages and closing passages)
    Holder        // the claim row of device names `who` ("" for none)
};

struct FenceStep {
    const char* node;
    Act act;
    int device = 0;
    int arg = 0;
    TDbOutcome outcome = TDbOutcome::Done;
    Kind kind = Kind::Claimed;
    const char* who = "";
};

TEST_P(ClusterDb, FencedPassagesAndTakeOversWaitForEachOther) {
    CreateTables();
    // Every passage is journaled with its data; one whose data begins "slow" takes 1.5 s.
    db_->Run(R"(
SET TERM ^ ;
CREATE OR ALTER PROCEDURE f_prechod (id INTEGER, in_cmd VARCHAR(2), in_data VARCHAR(8000))
RETURNS (cmd VARCHAR(2), data VARCHAR(8100), stav VARCHAR(50))
AS
DECLARE VARIABLE zacatek TIMESTAMP;
BEGIN
    zacatek = CAST('NOW' AS TIMESTAMP);
    IF (in_data STARTING WITH 'slow') THEN
        WHILE (DATEDIFF(MILLISECOND FROM zacatek TO CAST('NOW' AS TIMESTAMP)) < 1500) DO
        BEGIN
        END
    INSERT INTO system_prechody (device_id, cmd, data) VALUES (:id, :in_cmd, :in_data);
    cmd = IIF(in_cmd = 'SD', '', 'OK');
    data = in_data;
    stav = 'S';
    SUSPEND;
END^
SET TERM ; ^
)");
    const std::pair<const char*, std::vector<FenceStep>> cases[] = {
        {"the holder's passage first: the take-over waits for its commit",
         {{"A", Act::Beat, 0, 15},
          {"A", Act::Claim, 7},
          {"A", Act::SlowPass, 7},
          {"A", Act::Age, 0, 30},  // stale now, but its transaction holds the row
          {"B", Act::Beat, 0, 15},
          {"B", Act::Claim, 7, 0, {}, Kind::Held, ""},
          {"A", Act::SlowPassEnd, 7, 0, TDbOutcome::Done},
          {"B", Act::Claim, 7, 0, {}, Kind::Claimed, "A"},
          {"A", Act::Pass, 7, 0, TDbOutcome::ClaimLost},
          {"", Act::Journal, 7, 1}}},
        {"the take-over first: the old holder's passage is refused",
         {{"A", Act::Beat, 0, 15},
          {"A", Act::Claim, 7},
          {"A", Act::Age, 0, 30},
          {"B", Act::Beat, 0, 15},
          {"B", Act::Claim, 7, 0, {}, Kind::Claimed, "A"},
          {"A", Act::Pass, 7, 0, TDbOutcome::ClaimLost},
          {"A", Act::Close, 7, 0, TDbOutcome::ClaimLost},
          {"B", Act::Pass, 7, 0, TDbOutcome::Done},
          {"", Act::Journal, 7, 1},
          {"", Act::Holder, 7, 0, {}, {}, "B"}}},
        {"a slow newcomer: the holder that renewed meanwhile waits, then has lost",
         {{"A", Act::Beat, 0, 15},
          {"A", Act::Claim, 7},
          {"A", Act::Age, 0, 30},
          {"B", Act::Beat, 0, 15},
          {"B", Act::OpenClaim, 7},
          {"A", Act::Beat, 0, 15},                     // renewed before the newcomer's commit
          {"A", Act::Pass, 7, 0, TDbOutcome::Failed},  // the row is locked throughout
          {"B", Act::CommitClaim, 7},
          {"A", Act::Pass, 7, 0, TDbOutcome::ClaimLost},
          {"B", Act::Pass, 7, 0, TDbOutcome::Done},
          {"", Act::Journal, 7, 1}}},
        {"a node that wakes from a pause",
         {{"A", Act::Beat, 0, 15},
          {"A", Act::Claim, 7},
          {"A", Act::Pass, 7, 0, TDbOutcome::Done},
          {"A", Act::Age, 0, 30},  // paused past its lease: nobody took the claim yet
          {"A", Act::Pass, 7, 0, TDbOutcome::LeaseLapsed},
          {"B", Act::Beat, 0, 15},
          {"B", Act::Claim, 7, 0, {}, Kind::Claimed, "A"},
          {"A", Act::Beat, 0, 15},  // renewed: its memory of the claim is still wrong
          {"A", Act::Pass, 7, 0, TDbOutcome::ClaimLost},
          {"", Act::Journal, 7, 1},
          {"", Act::Holder, 7, 0, {}, {}, "B"}}},
        {"a second process of the name that took it over leaves the first nothing",
         {{"A", Act::Beat, 0, 15},
          {"A", Act::Claim, 7},
          {"A", Act::Age, 0, 30},
          {"A2", Act::Beat, 0, 15},  // takes the name of the first, whose lease ran out
          {"A2", Act::Claim, 7},
          {"A", Act::Pass, 7, 0, TDbOutcome::ClaimLost},
          {"A2", Act::Close, 7, 0, TDbOutcome::Done},
          {"", Act::Holder, 7, 0, {}, {}, ""},
          {"", Act::Journal, 7, 1}}},
        {"a live process keeps its claim from a second process of its name",
         {{"A", Act::Beat, 0, 15},
          {"A", Act::Claim, 7},
          {"A2", Act::Claim, 7, 0, {}, Kind::Held, "A"},
          {"A", Act::Pass, 7, 0, TDbOutcome::Done},
          {"", Act::Journal, 7, 1}}},
        {"a clock step back lapses the lease, and the next renewal restores it",
         {{"A", Act::Beat, 0, 15},
          {"A", Act::Claim, 7},
          {"A", Act::Age, 0, -3600},  // written before the clock went back an hour
          {"A", Act::Pass, 7, 0, TDbOutcome::LeaseLapsed},
          {"A", Act::Beat, 0, 15},
          {"A", Act::Pass, 7, 0, TDbOutcome::Done},
          {"", Act::Journal, 7, 1}}},
    };
    // Each case with attachments of the cores' own, and again with a pool and group commit:
    // the claim is checked in each passage's own savepoint, with the same outcomes.
    TDbPool pool(2);
    TDbWatchdog watchdog;
    PassageBatches batches(std::chrono::milliseconds(5), 64);
    TDbShared grouped;
    grouped.pool = &pool;
    grouped.watchdog = &watchdog;
    grouped.batches = &batches;
    for (const bool batched : {false, true})
        for (const auto& [name, steps] : cases) {
            SCOPED_TRACE(name);
            SCOPED_TRACE(batched ? "group commit" : "own attachments");
            db_->Run(
                "DELETE FROM kvt_cluster_claim; DELETE FROM kvt_cluster_node; DELETE FROM "
                "system_prechody;");
            std::map<std::string, std::int64_t> epochs;  // of each node's last claim
            std::map<std::string, std::unique_ptr<TDBcore>> passageCores;
            std::future<TDbOutcome> slow;
            FbConnection newcomer;
            FbTransaction newcomerTx(newcomer);
            const auto passage = [&](const FenceStep& s, const std::string& data, bool closing) {
                auto& core = passageCores[s.node];
                if (!core) {
                    core = std::make_unique<TDBcore>(params_, 5);
                    if (batched) core->SetShared(grouped);
                    core->SetDBactive(true);
                }
                const TClaimFence fence{s.device, NodeOf(s.node), Self(s.node).id, epochs[s.node],
                                        nullptr};
                TMsgData msg{s.device, closing ? "SD" : "PR", data, ""};
                return core->Passage(msg, {.fence = &fence, .closing = closing});
            };
            int stepNo = 0;
            for (const FenceStep& s : steps) {
                SCOPED_TRACE("step " + std::to_string(++stepNo));
                std::string error;
                switch (s.act) {
                    case Act::Beat: {
                        const HeartbeatResult r = Beat(s.node, s.arg);
                        ASSERT_EQ(int(r.kind), int(HeartbeatResult::Kind::Renewed)) << r.error;
                        break;
                    }
                    case Act::Age:
                        Age(s.node, s.arg);
                        break;
                    case Act::Claim: {
                        const TClaimResult r =
                            Core(s.node).Claim(s.device, NodeOf(s.node), Self(s.node).id);
                        ASSERT_EQ(int(r.kind), int(s.kind)) << r.error;
                        EXPECT_EQ(s.kind == Kind::Held ? r.holder : r.takenFrom, s.who);
                        if (r.kind == Kind::Claimed) epochs[s.node] = r.epoch;
                        break;
                    }
                    case Act::Pass:
                        EXPECT_EQ(int(passage(s, "karta " + std::to_string(stepNo), false)),
                                  int(s.outcome));
                        break;
                    case Act::Close:
                        EXPECT_EQ(int(passage(s, "", true)), int(s.outcome));
                        break;
                    case Act::SlowPass:
                        slow = std::async(std::launch::async,
                                          [&, s] { return passage(s, "slow", false); });
                        ASSERT_TRUE(
                            testsupport::WaitFor([&] { return RowLocked(s.device); }, 5000));
                        break;
                    case Act::SlowPassEnd:
                        EXPECT_EQ(int(slow.get()), int(s.outcome));
                        break;
                    case Act::OpenClaim: {
                        newcomer.Attach(db_->ConnectionName(), db_->Login());
                        newcomerTx.Start();
                        FbStatement claim(newcomer, newcomerTx);
                        claim.Prepare(TClusterCore::ClaimStatement());
                        claim.Execute({s.device, NodeOf(s.node), Self(s.node).id});
                        ASSERT_FALSE(claim.Eof());
                        EXPECT_EQ(claim.AsText(0), "1");
                        epochs[s.node] = std::stoll(claim.AsText(2));
                        claim.Close();
                        break;
                    }
                    case Act::CommitClaim:
                        newcomerTx.Commit();
                        newcomer.Detach();
                        break;
                    case Act::Journal:
                        EXPECT_EQ(
                            db_->Scalar("SELECT COUNT(*) FROM system_prechody WHERE device_id = " +
                                        std::to_string(s.device)),
                            std::to_string(s.arg));
                        break;
                    case Act::Holder:
                        EXPECT_EQ(Holder(s.device), s.who);
                        break;
                }
            }
            if (slow.valid()) slow.wait();
        }
    EXPECT_GT(batches.GetStats().passages, 0u);
}

std::string WhereName(const testing::TestParamInfo<Where>& info) {
    return info.param == Where::Server ? "Server" : "Embedded";
}

INSTANTIATE_TEST_SUITE_P(DbEmbedded, ClusterDb, testing::Values(Where::Embedded), WhereName);
INSTANTIATE_TEST_SUITE_P(DbServer, ClusterDb, testing::Values(Where::Server), WhereName);

}  // namespace
