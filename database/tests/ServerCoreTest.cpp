// The database core over TCP against a real Firebird server (scripts/fb-server.sh), including
// a server restart under a connected core.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "database/UDatabaseCore.h"
#include "database/tests/DbTestSupport.h"

namespace {

using Where = TestDatabase::Where;
using Content = TestDatabase::Content;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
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

}  // namespace
