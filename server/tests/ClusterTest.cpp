// Several servers on one database, each a node with its own claims and lease, with real
// sockets and a real embedded database that all nodes of the test share.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/FbScript.h"
#include "database/tests/DbTestSupport.h"
#include "server/tests/ServerFixture.h"
#include "tests/support/ForwardingProxy.h"

namespace testsupport {
namespace {

constexpr const char* kDuplicate = "Bohuzel uz je s timto ID pripojen nekdo jiny";
constexpr const char* kNotRelayed = "Prechod :: Nepovedlo se dotazat do Databaze";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One server with its own log folder; a node when name is not empty.
class Node {
public:
    // dbPort: the Firebird server through a port of the test's own (a proxy), not directly.
    Node(const TestDatabase& db, const std::string& name, int leaseSeconds = 15,
         bool takeOverStale = false, std::uint16_t dbPort = 0, int attachments = 0)
        : name_(name), server_(std::make_unique<TzrTCPServer>(scratch_.Path().string() + "/")) {
        server_->DBparams().Assign(db.Params());
        if (dbPort) {
            server_->DBparams().DbServerName = "127.0.0.1";
            server_->DBparams().DbPort = dbPort;
        }
        server_->SetAttachments(attachments);
        server_->Bindings().assign(1, net::Binding{"127.0.0.1", 0});
        server_->TakeOverStale = takeOverStale;
        server_->CountTimerInterval = 1;  // a terminal's planned events at every tick
        server_->OnLog = [this](void*, const std::string& t, std::uint32_t) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started_)
                                .count();
            std::lock_guard l(mutex_);
            log_.push_back("+" + std::to_string(ms) + " ms " + t);
        };
        server_->OnClusterRefused = [this](const std::string& text) {
            std::lock_guard l(mutex_);
            refusal_ = text;
        };
        server_->CreateGlobalDB();
        server_->SetCluster({name, leaseSeconds});
        server_->SetActive(true);
    }
    // A failed case shows what each node logged, which timing alone seldom explains.
    ~Node() {
        server_.reset();
        if (!testing::Test::HasFailure()) return;
        std::lock_guard l(mutex_);
        std::cerr << "---- log of node " << name_ << " ----\n";
        for (const auto& line : log_) std::cerr << line << '\n';
    }
    TzrTCPServer& Server() { return *server_; }
    // The program's end: listening stops, every terminal gets "SD", the links end and the
    // server goes, as the service's SIGTERM and the window's "Konec.." do.
    void Stop() {
        server_->StopListening();
        server_->SendDemandToDisconnectClients();
        server_->StopServerHard();
        server_.reset();
    }
    std::uint16_t Port() { return server_->BoundPorts().at(0); }
    bool LogHas(const std::string& part) {
        std::lock_guard l(mutex_);
        for (const auto& line : log_)
            if (Has(line, part)) return true;
        return false;
    }
    bool WaitLog(const std::string& part, int ms = 10000) {
        return PumpUntil([&] { return LogHas(part); }, ms);
    }
    bool WaitLease() {
        return PumpUntil([&] { return server_->Cluster()->MayRegister(); }, 15000);
    }
    // What the server was told when another process held its name ("": nothing).
    std::string Refusal() {
        std::lock_guard l(mutex_);
        return refusal_;
    }

private:
    ScratchFolder scratch_;
    std::string name_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::mutex mutex_;  // guards log_ and refusal_
    std::vector<std::string> log_;
    std::string refusal_;
    // Last, so that it goes first: its lines come until it has gone.
    std::unique_ptr<TzrTCPServer> server_;
};

// Registers with a passage and reads its answer.
std::optional<RxFrame> Passage(TestTerminal& t, std::uint16_t id, const std::string& data) {
    t.Send(id, "PR", data);
    return t.Read(10000);
}

// The answer's command, with its data when it is not "OK", so that a failed check says why.
std::string Reply(TestTerminal& t, std::uint16_t id, const std::string& data) {
    const auto answer = Passage(t, id, data);
    if (!answer) return "(no answer)";
    return answer->cmd == "OK" ? answer->cmd : answer->cmd + " " + answer->data;
}

// Holds the node's heartbeat row in an open update: its renewals fail with a lock conflict
// while the database goes on answering everyone else.
class HeartbeatBlocker {
public:
    HeartbeatBlocker(const TestDatabase& db, const std::vector<std::string>& nodes)
        : transaction_(connection_) {
        connection_.Attach(db.ConnectionName(), db.Login());
        transaction_.Start();
        for (const auto& node : nodes) {
            FbStatement update(connection_, transaction_);
            update.Prepare("UPDATE kvt_cluster_node SET lease_s = lease_s WHERE node = ?");
            update.Execute({node});
        }
    }
    ~HeartbeatBlocker() { transaction_.RollbackQuietly(); }
    void Release() { transaction_.RollbackQuietly(); }

private:
    FbConnection connection_;
    FbTransaction transaction_;
};

// Every case against an embedded file that the nodes share, and against a Firebird server
// when KVT_FB_SERVER_PASSWORD says how to reach one.
class Cluster : public testing::TestWithParam<TestDatabase::Where> {
protected:
    void SetUp() override {
        if (GetParam() == TestDatabase::Where::Server && ServerPassword().empty())
            GTEST_SKIP() << "KVT_FB_SERVER_PASSWORD is not set: no Firebird server to use";
        db_ = std::make_unique<TestDatabase>(GetParam(), TestDatabase::Content::SampleData);
    }
    void TearDown() override { db_.reset(); }
    void CreateTables() { db_->Run(ReadTextFile(SourcePath("db/cluster.sql"))); }
    std::string Holder(int device) {
        const auto rows = db_->Column("SELECT node FROM kvt_cluster_claim WHERE device_id = " +
                                      std::to_string(device));
        return rows.empty() ? "" : rows[0];
    }
    bool WaitHolder(int device, const std::string& node) {
        return PumpUntil([&] { return Holder(device) == node; }, 10000);
    }
    // Until the database, whose clock decides a take-over, sees the node's lease as run out.
    // The node itself stops sooner: it counts from before its renewal reached the database.
    bool WaitLapsed(const std::string& node) {
        return PumpUntil(
            [&] {
                return db_->Scalar("SELECT COUNT(*) FROM kvt_cluster_node n WHERE n.node = '" +
                                   node + "' AND NOT (" + HeartbeatAliveSql("n") + ")") == "1";
            },
            10000);
    }

    std::unique_ptr<TestDatabase> db_;
};

TEST_P(Cluster, WithoutANodeNameTheServerIsSingleAndTouchesNoClusterTable) {
    // No cluster tables in this database at all.
    Node single(*db_, "");
    EXPECT_EQ(single.Server().Cluster(), nullptr);
    TestTerminal t(single.Port());
    const auto answer = Passage(t, 1, "karta");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->cmd, "OK");
    EXPECT_FALSE(single.LogHas("Cluster"));
}

TEST_P(Cluster, MissingTablesAreNamedAndNoTerminalIsRegistered) {
    Node a(*db_, "A");
    EXPECT_TRUE(a.WaitLog("run db/cluster.sql on it"));
    EXPECT_FALSE(a.Server().Cluster()->MayRegister());
    TestTerminal t(a.Port());
    const auto answer = Passage(t, 1, "karta");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->cmd, "M");
    EXPECT_EQ(answer->data, kNotRelayed);
    EXPECT_TRUE(t.WaitClosed(5000));
}

TEST_P(Cluster, OneProcessPerNodeName) {
    CreateTables();
    constexpr int kLease = 3;
    auto first = std::make_unique<Node>(*db_, "A", kLease);
    ASSERT_TRUE(first->WaitLease());
    const Incarnation self = first->Server().Cluster()->Self();
    EXPECT_EQ(self.id.size(), 32u);
    EXPECT_TRUE(first->LogHas("incarnation " + self.id + " on " + self.host + " :: starting"));
    TestTerminal atFirst(first->Port());
    ASSERT_EQ(Reply(atFirst, 1, "karta"), "OK");
    {
        // A second process of the name, while the first lives: refused, and told whose it is.
        Node second(*db_, "A", kLease);
        ASSERT_TRUE(PumpUntil([&] { return !second.Refusal().empty(); }, 10000));
        const std::string said = "another process holds the node name A: host " + self.host +
                                 ", started " + self.started + " (incarnation " + self.id + ")";
        EXPECT_TRUE(Has(second.Refusal(), said)) << second.Refusal();
        EXPECT_TRUE(second.LogHas(said));
        EXPECT_EQ(second.Server().Cluster()->State(), TClusterNode::Lease::NameHeld);
        TestTerminal t(second.Port());
        const auto answer = Passage(t, 2, "karta");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data, kNotRelayed);
        // Its end deletes nothing of the first's.
    }
    EXPECT_EQ(Holder(1), "A");
    EXPECT_EQ(Reply(atFirst, 1, "karta"), "OK");
    // Another process took the name (the first had paused past its lease, say): the first
    // finds it at its next renewal and serves nothing more.
    const auto journaled = [&] {
        return db_->Scalar("SELECT COUNT(*) FROM system_prechody WHERE device_id = 1");
    };
    const std::string before = journaled();
    db_->Run("UPDATE kvt_cluster_node SET incarnation = 'jiny', host = 'jinde' WHERE node = 'A';");
    ASSERT_TRUE(first->WaitLog("this process lost the name and relays and registers nothing more"));
    EXPECT_TRUE(first->LogHas("host jinde"));
    EXPECT_FALSE(first->Server().Cluster()->MayRelay());
    // Refused, or the link is sent away first (the node that lost its name ends its links):
    // either way nothing is journaled.
    const auto refused = Passage(atFirst, 1, "karta");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->data == kNotRelayed || refused->cmd == "SD")
        << refused->cmd << " " << refused->data;
    EXPECT_EQ(journaled(), before);
    first.reset();
    // Once that process's lease has run out, a new one takes the name.
    ASSERT_TRUE(WaitLapsed("A"));
    Node third(*db_, "A", kLease);
    ASSERT_TRUE(third.WaitLease());
    EXPECT_EQ(db_->Scalar("SELECT incarnation FROM kvt_cluster_node WHERE node = 'A'"),
              third.Server().Cluster()->Self().id);
    EXPECT_EQ(third.Refusal(), "");
}

TEST_P(Cluster, AnIdentifierIsServedByOneNodeAndItsClaimGoesWithItsLink) {
    CreateTables();
    Node a(*db_, "A"), b(*db_, "B");
    ASSERT_TRUE(a.WaitLease());
    ASSERT_TRUE(b.WaitLease());
    auto first = std::make_unique<TestTerminal>(a.Port());
    ASSERT_EQ(Reply(*first, 1, "karta"), "OK");
    EXPECT_EQ(Holder(1), "A");
    {
        // The same identifier at the other node: the same refusal as a local duplicate.
        TestTerminal second(b.Port());
        const auto answer = Passage(second, 1, "karta");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->cmd, "M");
        EXPECT_EQ(answer->data, kDuplicate);
        EXPECT_TRUE(second.WaitClosed(5000));
    }
    first.reset();
    ASSERT_TRUE(WaitHolder(1, ""));
    TestTerminal third(b.Port());
    EXPECT_EQ(Reply(third, 1, "karta"), "OK");
    EXPECT_EQ(Holder(1), "B");
}

TEST_P(Cluster, LeaseLossStopsRegistrationsThenRelaysThenClosesWhatWasTakenOver) {
    CreateTables();
    constexpr int kLease = 3;
    Node a(*db_, "A", kLease), b(*db_, "B", kLease);
    ASSERT_TRUE(a.WaitLease());
    ASSERT_TRUE(b.WaitLease());
    TestTerminal atA(a.Port());
    ASSERT_EQ(Reply(atA, 1, "karta"), "OK");
    HeartbeatBlocker blocker(*db_, {"A"});
    // 2/3 of the lease without a renewal: no new terminal.
    ASSERT_TRUE(a.WaitLog("new registrations refused"));
    {
        TestTerminal late(a.Port());
        const auto answer = Passage(late, 2, "karta");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data, kNotRelayed);
        EXPECT_TRUE(late.WaitClosed(5000));
    }
    // The lease ran out while node B lives: the terminal is sent away ("SD"), to come back
    // through the balancer at a node that can serve it.
    ASSERT_TRUE(a.WaitLog("lease ran out"));
    ASSERT_TRUE(a.WaitLog("the lease ran out and another node lives :: 1 link(s) sent away"));
    EXPECT_TRUE(atA.ReadCmd("SD", 5000));
    EXPECT_TRUE(atA.WaitClosed(5000));
    // Meanwhile the terminal comes back through the other node, which takes the claim over.
    // A new terminal needs a lease renewed within 2/3 of it, not only one that relays: on a
    // loaded machine a beat may come late, and the refusal would be right. So every
    // registration after an outage first waits for the node to take terminals, and a take-over
    // for the database to see the old holder's lease as run out.
    ASSERT_TRUE(WaitLapsed("A"));
    ASSERT_TRUE(b.WaitLease());
    TestTerminal atB(b.Port());
    ASSERT_EQ(Reply(atB, 1, "karta"), "OK");
    EXPECT_EQ(Holder(1), "B");
    EXPECT_TRUE(b.LogHas("taken over from node A"));
    // Renewed: the claims are checked first (the link taken over has gone already), then
    // relaying.
    blocker.Release();
    ASSERT_TRUE(a.WaitLog("relaying again"));
    EXPECT_TRUE(a.LogHas("0 link(s) taken over by another node closed"));
    ASSERT_TRUE(a.WaitLease());
    TestTerminal again(a.Port());
    EXPECT_EQ(Reply(again, 2, "karta"), "OK");
    // An outage that every node sees costs no link: nobody could take anything over, and
    // there is no node to go to.
    HeartbeatBlocker both(*db_, {"A", "B"});
    ASSERT_TRUE(a.WaitLog("lease ran out"));
    ASSERT_TRUE(PumpUntil([&] { return !b.Server().Cluster()->MayRelay(); }, 10000));
    both.Release();
    ASSERT_TRUE(PumpUntil(
        [&] { return a.Server().Cluster()->MayRelay() && b.Server().Cluster()->MayRelay(); },
        10000));
    EXPECT_EQ(Reply(again, 2, "karta"), "OK");
    EXPECT_EQ(Reply(atB, 1, "karta"), "OK");
    EXPECT_EQ(a.Server().Cluster()->GetStats().linksSentAway.load(), 1u);
    EXPECT_EQ(b.Server().Cluster()->GetStats().linksSentAway.load(), 0u);
}

// A node whose database path freezes for longer than its lease cannot serve its terminals,
// and another node may take each of them over: it sends them away, and a terminal that keeps
// coming back through the balancer is served by the other node within LeaseSeconds + 5 s of
// the freeze.
TEST_P(Cluster, ANodeWhoseDatabasePathFreezesSendsItsTerminalsToAnother) {
    if (GetParam() != TestDatabase::Where::Server)
        GTEST_SKIP() << "the path that freezes is the one to the Firebird server";
    CreateTables();
    constexpr int kLease = 3;
    ForwardingProxy path(3050);
    Node a(*db_, "A", kLease, false, path.Port()), b(*db_, "B", kLease);
    struct ThawAtTheEnd {
        ForwardingProxy& path;
        ~ThawAtTheEnd() { path.Thaw(); }
    } thaw{path};
    ASSERT_TRUE(a.WaitLease());
    ASSERT_TRUE(b.WaitLease());
    TestTerminal atA(a.Port());
    ASSERT_EQ(Reply(atA, 1, "karta"), "OK");
    const auto frozen = std::chrono::steady_clock::now();
    path.Freeze();
    // The terminal keeps its link until the node ends it.
    bool sentAway = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
            if (const auto f = atA.Read(50)) sentAway = sentAway || f->cmd == "SD";
            return atA.Link().PeerClosed();
        },
        (kLease + 5) * 1000));
    EXPECT_TRUE(sentAway);
    // Then it comes back, as the balancer would send it: at node B, until served.
    std::string answer;
    std::unique_ptr<TestTerminal> atB;
    PumpUntil(
        [&] {
            atB = std::make_unique<TestTerminal>(b.Port());
            answer = Reply(*atB, 1, "karta");
            return answer == "OK";
        },
        20000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
    std::cout << "served again by another node " << took << " s after the freeze (lease " << kLease
              << " s)\n";
    RecordProperty("served again after seconds", std::to_string(took));
    EXPECT_EQ(answer, "OK");
    EXPECT_LE(took, kLease + 5.0);
    EXPECT_EQ(Holder(1), "B");
    EXPECT_TRUE(a.LogHas("the database has not answered for the lease :: 1 link(s) sent away"));
}

// Counts the frames that reach the terminal, by command, while the nodes' ticks run, until
// done says so or the time is up.
std::map<std::string, int> Tally(TestTerminal& t, int ms,
                                 const std::function<bool(std::map<std::string, int>&)>& done) {
    std::map<std::string, int> seen;
    PumpUntil(
        [&] {
            if (const auto f = t.Read(20)) ++seen[f->cmd];
            return done(seen);
        },
        ms);
    return seen;
}

TEST_P(Cluster, PlannedEventsGoOutOnceFromTheNodeThatHoldsTheClaimWhileItsLeaseHolds) {
    CreateTables();
    constexpr int kLease = 3;
    Node a(*db_, "A", kLease), b(*db_, "B", kLease);
    ASSERT_TRUE(a.WaitLease());
    ASSERT_TRUE(b.WaitLease());
    const auto plan = [&](const std::string& text) {
        db_->Run("INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (4, 'ZP', '" +
                 text + "'); COMMIT;");
    };
    const auto waiting = [&] {
        return db_->Scalar(
            "SELECT COUNT(*) FROM system_planovane_udalosti WHERE device_id = 4 AND "
            "fetched_at IS NULL");
    };
    const auto anEvent = [](auto& seen) { return seen["ZP"] >= 1; };

    TestTerminal atA(a.Port());
    ASSERT_EQ(Reply(atA, 4, "karta"), "OK");
    plan("pred vypadkem");
    // The holder sends it, once; the other node, which has the same tick, does not.
    EXPECT_EQ(Tally(atA, 5000, anEvent)["ZP"], 1);
    EXPECT_EQ(Tally(atA, 1500, anEvent)["ZP"], 0);
    EXPECT_EQ(waiting(), "0");

    // The lease ran out: the event waits in the database, not on a link that may be gone.
    HeartbeatBlocker blocker(*db_, {"A"});
    ASSERT_TRUE(a.WaitLog("lease ran out"));
    plan("behem vypadku");
    EXPECT_EQ(Tally(atA, 3000, anEvent)["ZP"], 0);
    EXPECT_EQ(waiting(), "1");

    // The terminal comes back through the other node, which takes the claim over and sends
    // what waited, once.
    ASSERT_TRUE(WaitLapsed("A"));
    ASSERT_TRUE(b.WaitLease());
    TestTerminal atB(b.Port());
    atB.Send(4, "PR", "karta");
    auto atBSeen = Tally(atB, 8000, [](auto& seen) { return seen["OK"] >= 1 && seen["ZP"] >= 1; });
    EXPECT_EQ(atBSeen["OK"], 1);
    EXPECT_EQ(atBSeen["ZP"], 1);
    EXPECT_EQ(Tally(atB, 1500, anEvent)["ZP"], 0);
    EXPECT_EQ(Holder(4), "B");
    EXPECT_EQ(waiting(), "0");

    // Renewed, the old holder closes its link without having sent the event.
    blocker.Release();
    ASSERT_TRUE(a.WaitLog("relaying again"));
    EXPECT_EQ(Tally(atA, 1000, anEvent)["ZP"], 0);
    EXPECT_TRUE(atA.WaitClosed(5000));
}

// The holder of an identifier: answers every echo request, or is silent like a link whose
// terminal rebooted and left it half-open.
class HoldingTerminal {
public:
    HoldingTerminal(std::uint16_t port, std::uint16_t id, bool answers) : terminal_(port), id_(id) {
        EXPECT_EQ(Reply(terminal_, id, "karta"), "OK");
        if (answers) {
            reader_ = std::thread([this] {
                while (!stop_) {
                    const auto f = terminal_.Read(100);
                    if (f && f->cmd == "EE") terminal_.SendEcho(id_, "EO");
                }
            });
        }
    }
    ~HoldingTerminal() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    bool Closed() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        return terminal_.WaitClosed(10000);
    }

private:
    TestTerminal terminal_;
    std::uint16_t id_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

TEST_P(Cluster, TakeOverStaleProbesTheHolderLocallyAndAcrossNodes) {
    CreateTables();
    struct Case {
        const char* name;
        bool acrossNodes;
        bool setting;
        bool holderAnswers;
        bool takenOver;
    };
    const Case cases[] = {
        {"local, silent holder", false, true, false, true},
        {"local, answering holder", false, true, true, false},
        {"local, setting off", false, false, false, false},
        {"across nodes, silent holder", true, true, false, true},
        {"across nodes, answering holder", true, true, true, false},
        {"across nodes, setting off", true, false, false, false},
    };
    std::uint16_t id = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        Node a(*db_, "A", 15, c.setting), b(*db_, "B", 15, c.setting);
        ASSERT_TRUE(a.WaitLease());
        ASSERT_TRUE(b.WaitLease());
        HoldingTerminal holder(a.Port(), id, c.holderAnswers);
        TestTerminal newcomer(c.acrossNodes ? b.Port() : a.Port());
        const auto start = std::chrono::steady_clock::now();
        const auto answer = Passage(newcomer, id, "po restartu");
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(answer);
        if (c.takenOver) {
            EXPECT_EQ(answer->cmd, "OK");
            EXPECT_TRUE(holder.Closed());
            EXPECT_EQ(Holder(id), c.acrossNodes ? "B" : "A");
            // The old link ended as any link does: with its closing passage.
            EXPECT_TRUE(PumpUntil([&] {
                return db_->Scalar("SELECT COUNT(*) FROM system_prechody WHERE device_id = " +
                                   std::to_string(id) + " AND cmd = 'SD'") == "1";
            }));
        } else {
            EXPECT_EQ(answer->cmd, "M");
            EXPECT_EQ(answer->data, kDuplicate);
            EXPECT_EQ(Holder(id), "A");
        }
        RecordProperty(std::string(c.name) + " seconds", std::to_string(waited));
    }
}

// Every frame that reaches the terminal until its link closes (or 20 s pass), read on a
// thread of its own while the test's thread ends the server.
std::future<std::vector<std::string>> FramesUntilClosed(TestTerminal& t) {
    return std::async(std::launch::async, [&t] {
        std::vector<std::string> seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (const auto f = t.Read(100))
                seen.push_back(f->cmd + "|" + f->data);
            else if (t.Link().PeerClosed())
                break;
        }
        return seen;
    });
}

TEST_P(Cluster, APassageUnderWayIsAnsweredBeforeTheServerEndsItsLink) {
    CreateTables();
    // Every passage takes 1.5 s, so that the end comes while one is under way.
    db_->Run(TimedPassageScript(1500));
    const auto passageRunning = [&] {
        return db_->Scalar(
                   "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND "
                   "MON$SQL_TEXT STARTING WITH 'SELECT * FROM f_prechod'") != "0";
    };
    for (const char* name : {"", "A"}) {
        SCOPED_TRACE(*name ? "a node" : "a single server");
        db_->Run("DELETE FROM system_prechody;");
        Node node(*db_, name);
        if (*name) {
            ASSERT_TRUE(node.WaitLease());
        }
        TestTerminal t(node.Port());
        ASSERT_EQ(Reply(t, 3, "prihlaseni"), "OK");
        t.Send(3, "PR", "behem konce");
        ASSERT_TRUE(PumpUntil(passageRunning, 10000));
        auto frames = FramesUntilClosed(t);
        node.Stop();
        // The answer first, then the demand to go: nothing journaled is left unanswered.
        EXPECT_EQ(frames.get(), (std::vector<std::string>{"OK|behem konce", "SD|"}));
        EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM system_prechody WHERE data = 'behem konce'"),
                  "1");
    }
}

TEST_P(Cluster, AFrameAfterTheDemandToGoIsNeitherJournaledNorAnswered) {
    CreateTables();
    for (const char* name : {"", "A"}) {
        SCOPED_TRACE(*name ? "a node" : "a single server");
        Node node(*db_, name);
        if (*name) {
            ASSERT_TRUE(node.WaitLease());
        }
        TestTerminal t(node.Port());
        ASSERT_EQ(Reply(t, 3, "prihlaseni"), "OK");
        node.Server().SendDemandToDisconnectClients();
        const auto sd = t.Read(5000);
        ASSERT_TRUE(sd);
        EXPECT_EQ(sd->cmd, "SD");
        // The link stays open a moment: a terminal that sends on meets no relay. The echo
        // behind the frame is answered in order, so its answer comes first.
        const std::string data = std::string("po SD ") + name;
        t.Send(3, "PR", data);
        t.SendEcho(3, "EE");
        const auto next = t.Read(5000);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->cmd, "EO") << next->cmd << " " << next->data;
        node.Stop();
        EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM system_prechody WHERE data = '" + data + "'"),
                  "0");
    }
}

// The node renews its lease until the last closing passage has ended: closing passages that
// take longer than the lease are journaled, none refused for a lapsed lease.
TEST_P(Cluster, ClosingPassagesThatOutlastTheLeaseAreJournaled) {
    CreateTables();
    constexpr int kLease = 3;
    constexpr int kTerminals = 12;
    db_->Run(TimedPassageScript(400));
    {
        // One attachment, so that the closing passages run one after another: 12 x 400 ms.
        Node a(*db_, "A", kLease, false, 0, 1);
        ASSERT_TRUE(a.WaitLease());
        std::vector<std::unique_ptr<TestTerminal>> terminals;
        for (int i = 0; i < kTerminals; ++i) {
            terminals.push_back(std::make_unique<TestTerminal>(a.Port()));
            ASSERT_EQ(Reply(*terminals.back(), std::uint16_t(1000 + i), "prihlaseni"), "OK");
        }
        // The server goes with its terminals connected: their closing passages come now.
    }
    EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM system_prechody WHERE cmd = 'SD'"),
              std::to_string(kTerminals));
    EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM kvt_cluster_claim"), "0");
}

TEST_P(Cluster, APassageUnderAClaimAnotherNodeTookIsRefusedAndItsLinkEnds) {
    CreateTables();
    Node a(*db_, "A");
    ASSERT_TRUE(a.WaitLease());
    TestTerminal t(a.Port());
    ASSERT_EQ(Reply(t, 3, "prihlaseni"), "OK");
    // Another node took the claim over while this node went on believing it held it: the
    // database says otherwise at the next passage.
    db_->Run("UPDATE kvt_cluster_claim SET node = 'B', epoch = epoch + 1000 WHERE device_id = 3;");
    t.Send(3, "PR", "po prevzeti");
    auto frames = FramesUntilClosed(t);
    EXPECT_EQ(frames.get(), (std::vector<std::string>{std::string("M|") + kNotRelayed, "SD|"}));
    EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM system_prechody WHERE data = 'po prevzeti' OR "
                          "(device_id = 3 AND cmd = 'SD')"),
              "0");
    EXPECT_EQ(Holder(3), "B");
    EXPECT_TRUE(a.LogHas("another node serves the ID now: link closed"));
    EXPECT_EQ(a.Server().Cluster()->GetStats().fenceRefusals.load(), 1u);
}

std::string WhereName(const testing::TestParamInfo<TestDatabase::Where>& info) {
    return info.param == TestDatabase::Where::Server ? "Server" : "Embedded";
}

INSTANTIATE_TEST_SUITE_P(Embedded, Cluster, testing::Values(TestDatabase::Where::Embedded),
                         WhereName);
INSTANTIATE_TEST_SUITE_P(DbServer, Cluster, testing::Values(TestDatabase::Where::Server),
                         WhereName);

}  // namespace
}  // namespace testsupport
