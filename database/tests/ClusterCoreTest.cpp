// The cluster's claims and heartbeats in a real database: embedded, and through a Firebird
// server when KVT_FB_SERVER_PASSWORD says how to reach one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/FbScript.h"
#include "database/TClusterCore.h"
#include "database/tests/DbTestSupport.h"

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
    // A core of its own per node, as every node has.
    TClusterCore& Core(const std::string& node) {
        auto& core = cores_[node];
        if (!core) {
            core = std::make_unique<TClusterCore>(params_, 0);
            core->SetDBactive(true);
        }
        return *core;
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
    Age,      // node's heartbeat is set `device` seconds into the past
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
    };
    CreateTables();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->Run("DELETE FROM kvt_cluster_claim; DELETE FROM kvt_cluster_node;");
        int stepNo = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++stepNo));
            std::string error;
            switch (s.op) {
                case Op::Beat:
                    ASSERT_TRUE(Core(s.node).Heartbeat(s.node, s.device, error)) << error;
                    break;
                case Op::Age:
                    db_->Run("UPDATE kvt_cluster_node SET heartbeat = DATEADD(SECOND, -" +
                             std::to_string(s.device) + ", CURRENT_TIMESTAMP) WHERE node = '" +
                             s.node + "';");
                    break;
                case Op::Claim: {
                    const TClaimResult r = Core(s.node).Claim(s.device, s.node);
                    ASSERT_EQ(int(r.kind), int(s.kind)) << r.error;
                    EXPECT_EQ(s.kind == Kind::Held ? r.holder : r.takenFrom, s.who);
                    break;
                }
                case Op::Release:
                    ASSERT_TRUE(Core(s.node).Release(s.device, s.node, error)) << error;
                    break;
                case Op::Holder:
                    EXPECT_EQ(Holder(s.device), s.who);
                    break;
            }
        }
    }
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
                for (int d = 1; d <= kDevices; ++d) won[t].push_back(core->Claim(d, node).kind);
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
    std::string error;
    for (const char* node : {"A", "B", "C", "D"})
        ASSERT_TRUE(Core(node).Heartbeat(node, 15, error)) << error;
    {
        SCOPED_TRACE("free identifiers");
        race("A", "B");
    }
    db_->Run(
        "UPDATE kvt_cluster_claim SET node = 'A'; UPDATE kvt_cluster_node SET heartbeat = "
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

std::string WhereName(const testing::TestParamInfo<Where>& info) {
    return info.param == Where::Server ? "Server" : "Embedded";
}

INSTANTIATE_TEST_SUITE_P(DbEmbedded, ClusterDb, testing::Values(Where::Embedded), WhereName);
INSTANTIATE_TEST_SUITE_P(DbServer, ClusterDb, testing::Values(Where::Server), WhereName);

}  // namespace
