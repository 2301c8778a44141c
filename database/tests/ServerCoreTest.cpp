// The database core over TCP against a real Firebird server (scripts/fb-server.sh), including
// a server restart under a connected core.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/PassageBatches.h"
#include "database/UDatabaseCore.h"
#include "database/tests/DbTestSupport.h"
#include "tests/support/ForwardingProxy.h"
#include "tests/support/LoopbackClient.h"

namespace {

using Where = TestDatabase::Where;
using Content = TestDatabase::Content;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The database's settings, reached through the proxy instead of directly.
tFDbConnectionsParams ThroughProxy(const TestDatabase& db,
                                   const testsupport::ForwardingProxy& proxy) {
    tFDbConnectionsParams params = db.Params();
    params.DbServerName = "127.0.0.1";
    params.DbPort = proxy.Port();
    return params;
}

class DbServer : public testing::Test {
protected:
    void SetUp() override {
        if (ServerPassword().empty()) {
            GTEST_SKIP() << "KVT_FB_SERVER_PASSWORD is not set: start a server with "
                            "KVT_FB_SERVER_PASSWORD=... scripts/fb-server.sh start and export "
                            "the same variable to run the server suite";
        }
    }
};

// Runs scripts/fb-server.sh; the server password comes from the environment.
bool ServerScript(const std::string& action) {
    const std::string command = SourcePath("scripts/fb-server.sh") + " " + action + " >/dev/null";
    return std::system(command.c_str()) == 0;
}

// Brings the server back even when a test stops half way.
class ServerStopped {
public:
    ServerStopped() { EXPECT_TRUE(ServerScript("stop")); }
    ~ServerStopped() {
        if (!started_) Start();
    }
    bool Start() {
        started_ = true;
        return ServerScript("start");
    }

private:
    bool started_ = false;
};

TEST_F(DbServer, PassageAndPlannedEventsOverTcp) {
    TestDatabase db(Where::Server, Content::SampleData);
    const tFDbConnectionsParams params = db.Params();
    LogRecorder log;
    TDBcore core(params, 5);
    core.SetOnLog(log.Sink());
    core.SetDBactive(true);
    ASSERT_TRUE(core.DBactive());

    TMsgData msg{1, "PR", "Příchod", ""};
    ASSERT_TRUE(core.Prechod_Query(msg));
    EXPECT_EQ(msg.data, "Příchod: Příchod");
    EXPECT_EQ(msg.ReturningStav, "Příchod");

    std::vector<std::unique_ptr<TMsgDataClass>> events;
    ASSERT_TRUE(core.PlanUdalosti_Query(5, events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->data, "Servis turniketu ve 14:00");

    // A lock held by another attachment, released when the second retry is logged.
    ConflictingWriter other(db, ConflictingWriter::Kind::RowUpdate, 1);
    int retries = 0;
    log.onLine = [&](const LogLine& line) {
        if (line.color == kDbLogGreen && ++retries == 2) other.Release();
    };
    log.lines.clear();
    msg = {1, "PR", "Příchod", ""};
    ASSERT_TRUE(core.Prechod_Query(msg));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(Contains(log.lines[1].text, "WriteAtempCount=3 :: Exception: deadlock"))
        << log.lines[1].text;
    EXPECT_EQ(msg.ReturningStav, "Příchod");
}

TEST_F(DbServer, BadPasswordIsReportedWithoutSecrets) {
    TestDatabase db(Where::Server, Content::SchemaOnly);
    tFDbConnectionsParams params = db.Params();
    params.DbPassword = "Spatne-Heslo-4711";
    LogRecorder log;
    TDBcore core(params, 5);
    core.SetOnLog(log.Sink());
    core.SetDBactive(true);

    EXPECT_FALSE(core.DBactive());
    ASSERT_EQ(log.lines.size(), 1u);
    const LogLine& line = log.lines[0];
    EXPECT_EQ(line.color, kDbLogRed);
    EXPECT_EQ(line.text.rfind("Database Core :: Connect To Database :: Exception: ", 0), 0u)
        << line.text;
    EXPECT_TRUE(Contains(line.text, "password")) << line.text;
    for (const std::string& secret :
         {params.DbPassword, ServerPassword(), params.DbUserName, params.DatabasePath}) {
        EXPECT_FALSE(Contains(line.text, secret)) << line.text;
    }
}

TEST_F(DbServer, CoreReattachesAfterServerRestart) {
    TestDatabase db(Where::Server, Content::SampleData);
    const tFDbConnectionsParams params = db.Params();
    LogRecorder log;
    TDBcore core(params, 5);
    TDBGlobalCore global(params, 5);
    core.SetOnLog(log.Sink());
    core.SetDBactive(true);
    global.SetDBactive(true);
    TMsgData msg{2, "PR", "před restartem", ""};
    ASSERT_TRUE(core.Prechod_Query(msg));
    log.lines.clear();

    {
        ServerStopped stopped;
        msg = {2, "PR", "během výpadku", ""};
        EXPECT_FALSE(core.Prechod_Query(msg));
        std::vector<std::string> devices;
        EXPECT_FALSE(global.CheckPlanUdalosti(devices));
        ASSERT_EQ(log.Texts(kDbLogRed).size(), 1u);
        EXPECT_TRUE(Contains(log.Texts(kDbLogRed)[0], "WriteAtemptCount=0"));
        EXPECT_TRUE(core.DBactive());
        ASSERT_TRUE(stopped.Start());
    }

    log.lines.clear();
    msg = {2, "PR", "po restartu", ""};
    ASSERT_TRUE(core.Prechod_Query(msg));
    EXPECT_EQ(msg.data, "Příchod: po restartu");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "Database Core :: Reconnect To Database :: OK");
    EXPECT_EQ(log.lines[0].color, kDbLogGreen);

    std::vector<std::string> devices;
    EXPECT_TRUE(global.CheckPlanUdalosti(devices));
    EXPECT_EQ(devices, (std::vector<std::string>{"3", "5"}));

    // A restart between two calls: the first attempt meets the dead attachment, the retry
    // reattaches, and the call succeeds.
    ASSERT_TRUE(ServerScript("restart"));
    log.lines.clear();
    msg = {2, "OD", "po druhém restartu", ""};
    ASSERT_TRUE(core.Prechod_Query(msg));
    EXPECT_EQ(msg.data, "Odchod: po druhém restartu");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "Database Core :: Reconnect To Database :: OK");
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM system_prechody WHERE device_id = 2"), "3");
}

// A database server that stops answering, as when its host hangs or the network drops every
// packet (a forwarder that keeps the sockets open and moves nothing): each operation ends by
// the operation timeout with a failure, the outage and the recovery are said once each, and
// the core works again as soon as the database answers. With an attachment of its own and
// with a pool.
class DbServerFrozen : public DbServer, public testing::WithParamInterface<int> {};

TEST_P(DbServerFrozen, EveryWaitEndsByTheTimeoutAndTheThawHeals) {
    TestDatabase db(Where::Server, Content::SampleData);
    testsupport::ForwardingProxy proxy(3050);
    tFDbConnectionsParams params = ThroughProxy(db, proxy);
    params.ConnectTimeoutSeconds = 2;
    params.OperationTimeoutSeconds = 2;
    TDbWatchdog watchdog(std::chrono::milliseconds(500));
    TDbOutage outage;
    std::vector<std::string> said;
    std::mutex saidMutex;
    outage.OnChange = [&](const std::string& text, std::uint32_t) {
        std::lock_guard l(saidMutex);
        said.push_back(text);
    };
    std::unique_ptr<TDbPool> pool = GetParam() ? std::make_unique<TDbPool>(GetParam()) : nullptr;
    TDbShared shared;
    shared.pool = pool.get();
    shared.watchdog = &watchdog;
    shared.outage = &outage;
    LogRecorder log;
    TDBcore core(params, 5);
    core.SetOnLog(log.Sink());
    core.SetShared(shared);
    core.SetDBactive(true);
    TMsgData msg{1, "PR", "před", ""};
    ASSERT_TRUE(core.Prechod_Query(msg));

    proxy.Freeze();
    // Twice: once on the attachment it had, once trying to attach anew. A call that never
    // returns fails the test instead of hanging it.
    for (const char* data : {"během", "znovu"}) {
        SCOPED_TRACE(data);
        auto call = std::async(std::launch::async, [&] {
            TMsgData frozen{1, "PR", data, ""};
            return core.Prechod_Query(frozen);
        });
        if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            proxy.Thaw();
            FAIL() << "a call waited on a database that does not answer";
        }
        EXPECT_FALSE(call.get());
    }
    EXPECT_TRUE(outage.Down());
    EXPECT_GE(watchdog.GetStats().timedOut, 1u);

    proxy.Thaw();
    msg = {1, "PR", "po", ""};
    ASSERT_TRUE(testsupport::WaitFor([&] { return core.Prechod_Query(msg); }, 20000));
    EXPECT_EQ(msg.data, "Příchod: po");
    EXPECT_FALSE(outage.Down());
    std::lock_guard l(saidMutex);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_TRUE(Contains(said[0], "Database :: not reachable :: ")) << said[0];
    EXPECT_TRUE(Contains(said[1], "Database :: answers again after ")) << said[1];
}

// An attach caught by the freeze: the library bounds only the TCP connect, never the exchange
// after it, so the attach must end at its own timeout, and at once when cancelled (the
// watchdog's cut at the shutdown deadline), not wait for the database.
TEST_F(DbServer, AnAttachToAFrozenServerEndsAtItsTimeoutOrItsCancel) {
    TestDatabase db(Where::Server, Content::SampleData);
    testsupport::ForwardingProxy proxy(3050);
    const tFDbConnectionsParams& params = db.Params();
    const std::string name =
        "127.0.0.1/" + std::to_string(proxy.Port()) + ":" + params.DatabasePath;
    proxy.Freeze();
    struct Case {
        int timeoutSeconds;
        bool cancel;
    };
    for (const Case c : {Case{2, false}, Case{60, true}}) {
        SCOPED_TRACE(c.cancel ? "cancelled" : "timeout");
        FbConnection link;
        FbLogin login{params.DbUserName, params.DbPassword, "UTF8", c.timeoutSeconds, true};
        const auto start = std::chrono::steady_clock::now();
        auto attach = std::async(std::launch::async, [&] {
            try {
                link.Attach(name, login);
            } catch (const FbError& e) {
                return e.ConnectionLost();
            }
            return false;
        });
        if (c.cancel) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            link.Cancel(FbConnection::CancelKind::Raise);
        }
        if (attach.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            proxy.Thaw();
            FAIL() << "the attach waited on a server that does not answer";
        }
        EXPECT_TRUE(attach.get()) << "an attach that did not finish is a lost connection";
        EXPECT_FALSE(link.Attached());
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::seconds(c.timeoutSeconds + 3));
    }
    proxy.Thaw();
}

// Threads of this process, from the kernel.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Every attach to a frozen path that its caller gives up (at its timeout, or cancelled at a
// deadline, as here) leaves its thread behind inside the library; the gate's slots, the probe
// and the heartbeat try again and again. The threads left behind stay bounded, and an attach
// at the bound is refused at once as a lost connection, with a message that says why.
TEST_F(DbServer, AttachesToAFrozenServerLeaveABoundedNumberOfThreads) {
    testsupport::ForwardingProxy proxy(3050);
    const std::string name = "127.0.0.1/" + std::to_string(proxy.Port()) + ":/frozen.fdb";
    proxy.Freeze();
    const int before = ThreadCount();
    constexpr int kTriers = 8;
    std::atomic<int> refused{0};
    std::mutex textMutex;  // guards refusal
    std::string refusal;
    for (int round = 0; round < 2 * FbConnection::MostPendingAttaches() / kTriers; ++round) {
        std::vector<std::thread> triers;
        for (int i = 0; i < kTriers; ++i) {
            triers.emplace_back([&] {
                FbConnection link;
                std::atomic<bool> back{false};
                std::thread cut([&] {
                    // Until the attach has come back: a cancel before it started is lost.
                    while (!back) {
                        link.Cancel(FbConnection::CancelKind::Abort);
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                });
                try {
                    link.Attach(name, FbLogin{"SYSDBA", ServerPassword(), "UTF8", 30, true});
                } catch (const FbError& e) {
                    if (e.ConnectionLost() && Contains(e.what(), "no more are tried")) {
                        ++refused;
                        std::lock_guard l(textMutex);
                        refusal = e.what();
                    }
                }
                back = true;
                cut.join();
            });
        }
        for (std::thread& t : triers) t.join();
        EXPECT_LE(FbConnection::PendingAttaches(), FbConnection::MostPendingAttaches());
        // A few more for the library's own threads.
        EXPECT_LE(ThreadCount(), before + FbConnection::MostPendingAttaches() + 8) << round;
    }
    EXPECT_GT(refused.load(), 0);
    EXPECT_TRUE(Contains(refusal, "has not answered")) << refusal;
    // The threads left behind end with their connections' answers; none may be inside the
    // library when the process ends.
    proxy.Thaw();
    EXPECT_TRUE(testsupport::WaitFor([] { return FbConnection::PendingAttaches() == 0; }, 60000));
}

INSTANTIATE_TEST_SUITE_P(DbServer, DbServerFrozen, testing::Values(0, 2), [](const auto& info) {
    return info.param ? std::string("Pool") : std::string("Own");
});

}  // namespace

namespace {

struct UnknownCommitCase {
    const char* name;
    bool commitReachesServer;  // the cut comes after the commit went out, or takes it along
    bool groupCommit;          // passages in batches, or each alone
};

void PrintTo(const UnknownCommitCase& c, std::ostream* os) {
    *os << c.name;
}

class DbServerUnknownCommit : public DbServer,
                              public testing::WithParamInterface<UnknownCommitCase> {};

}  // namespace

// The connection is cut while the commit is on its way, so the client cannot know whether it
// committed. The passage's key, looked up after reattaching, tells: a passage that committed
// is answered with what was committed and never run again; one that did not is run again.
// Either way it is journaled once and its answer is true.
TEST_P(DbServerUnknownCommit, TheKeyTellsWhetherThePassageCommitted) {
    const UnknownCommitCase& c = GetParam();
    TestDatabase db(Where::Server, Content::SampleData);
    testsupport::ForwardingProxy proxy(3050);
    tFDbConnectionsParams params = ThroughProxy(db, proxy);
    params.OperationTimeoutSeconds = 20;
    TDbWatchdog watchdog;
    TDbPool pool(1);
    PassageBatches batches(std::chrono::milliseconds(1), 64);
    // A pool in both cases: its statements are kept, so that every passage takes the same
    // sends (compiled at each passage, the frees of the last one travel with the next).
    TDbShared shared;
    shared.watchdog = &watchdog;
    shared.pool = &pool;
    if (c.groupCommit) shared.batches = &batches;
    LogRecorder log;
    TDBcore core(params, 5);
    core.SetOnLog(log.Sink());
    core.SetShared(shared);
    core.SetDBactive(true);
    const auto passage = [&](const std::string& data) {
        TMsgData msg{1, "PR", data, ""};
        EXPECT_EQ(core.Passage(msg, {}), TDbOutcome::Done) << data;
        EXPECT_EQ(msg.cmd, "OK");
        EXPECT_EQ(msg.data, "Příchod: " + data);
        return proxy.Sends();
    };
    const auto journaled = [&](const std::string& data) {
        return db.Scalar("SELECT COUNT(*) FROM system_prechody WHERE data = '" + data + "'");
    };

    // How many sends a passage takes once its statements are prepared: the commit is the
    // last of them.
    passage("warm-up");
    int sends = 0;
    int passages = 1;
    for (int last = -1; sends != last && passages < 8; ++passages) {
        last = sends;
        proxy.CountSends();
        sends = passage("count-" + std::to_string(passages));
    }
    ASSERT_LT(passages, 8) << "a passage takes the same sends each time";

    const std::string data = std::string("cut-") + c.name;
    proxy.CutAtSend(sends, c.commitReachesServer);
    log.lines.clear();
    passage(data);
    EXPECT_EQ(journaled(data), "1") << "journaled once, whatever became of the first commit";
    const auto said = [&](const std::string& part) {
        for (const std::string& line : log.Texts(kDbLogGreen))
            if (Contains(line, part)) return true;
        return false;
    };
    if (c.commitReachesServer) {
        EXPECT_TRUE(said("outcome unknown, found committed"));
    } else {
        EXPECT_TRUE(said("outcome unknown, not committed :: run again"));
        EXPECT_FALSE(said("found committed"));
    }
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM kvt_passage_key"), std::to_string(passages + 1))
        << "one key per passage";
    passage("after");
    EXPECT_EQ(journaled("after"), "1");
}

INSTANTIATE_TEST_SUITE_P(Cut, DbServerUnknownCommit,
                         testing::Values(UnknownCommitCase{"CommittedAlone", true, false},
                                         UnknownCommitCase{"LostAlone", false, false},
                                         UnknownCommitCase{"CommittedInABatch", true, true},
                                         UnknownCommitCase{"LostInABatch", false, true}),
                         [](const testing::TestParamInfo<UnknownCommitCase>& info) {
                             return info.param.name;
                         });
