// Terminals that stop reading, and what the server owes the others and the operator then.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "common/Utf8.h"
#include "database/tests/DbTestSupport.h"
#include "server/tests/RecordingDisplay.h"
#include "server/tests/ServerFixture.h"
#include "tests/support/ConnectedPair.h"

namespace testsupport {
namespace {

// Fills the socket's send queue behind the server's back, as a terminal that stopped
// reading long ago would have: the next write of the server finds no room.
void FillSendQueue(net::IOHandler& io) {
    const std::vector<char> chunk(65536, 'x');
    // Until a pause lets nothing more in: the peer's receive buffer is full too.
    for (int round = 0; round < 1000; ++round) {
        std::size_t sent = 0;
        // Small pieces last: a short frame could still slip into the last segment's room.
        for (const std::size_t size : {chunk.size(), std::size_t(512), std::size_t(1)}) {
            for (ssize_t n; (n = ::send(io.NativeHandle(), chunk.data(), size,
                                        MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
                sent += std::size_t(n);
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        }
        if (sent == 0 && round > 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    FAIL() << "the peer keeps reading";
}

// Fills the send queue of the server's end of the terminal's link, under the connection-list
// lock: a link whose write failed ends, and its context is freed, at any moment after. False
// when the link has already failed or gone.
bool FillSendQueueOf(TzrTCPServer& server, const TestTerminal& t) {
    const std::uint16_t port = const_cast<TestTerminal&>(t).Link().LocalPort();
    auto list = server.TcpServer().LockList();
    for (net::Context* c : list) {
        if (c->PeerPort() != port) continue;
        if (c->IO().WriteFailed()) return false;
        FillSendQueue(c->IO());
        return true;
    }
    return false;
}

// The server's id of the terminal's link, 0 when there is none.
std::uint64_t ContextIdOf(TzrTCPServer& server, const TestTerminal& t) {
    const std::uint16_t port = const_cast<TestTerminal&>(t).Link().LocalPort();
    auto list = server.TcpServer().LockList();
    for (net::Context* c : list)
        if (c->PeerPort() == port) return c->Id();
    return 0;
}

class Faults : public ServerFixture {
protected:
    // One terminal registers as id and sends the frames (command, data), with the relay off
    // and its log lines on; the device log once the server has stopped.
    std::string DeviceLogOfFrames(std::uint16_t id,
                                  const std::vector<std::pair<std::string, std::string>>& frames) {
        server->EchoTimeout = 60000;
        server->AutoHandleMsgToDB = false;
        server->LogClientCore = true;
        const auto port = Start();
        {
            TestTerminal t(port);
            t.Send(id, "PR", "prvni");
            for (const auto& [cmd, data] : frames) t.Send(id, cmd, data);
            EXPECT_TRUE(PumpUntil([&] {
                auto l = server->TcpServer().LockList();
                auto* core = l.empty() ? nullptr : static_cast<TClientCore*>(l.List()[0]->Data());
                return core && core->CountMsgReceived() == int(frames.size()) + 1;
            }));
        }
        EXPECT_TRUE(PumpUntil([&] { return server->CountConnection() == 0; }));
        return DeviceLogAfterStop();
    }
};

TEST_F(Faults, ATerminalThatDoesNotReadLosesItsLinkAndHoldsUpNoDisconnectDemand) {
    server->EchoTimeout = 60000;
    server->AutoHandleMsgToDB = false;
    server->MainThreadWriteTimeout = 100;
    const auto port = Start();
    std::vector<std::unique_ptr<TestTerminal>> t;
    for (std::uint16_t id = 1; id <= 3; ++id) {
        t.push_back(std::make_unique<TestTerminal>(port));
        t.back()->Send(id, "PR", "x");
    }
    ASSERT_TRUE(PumpUntil([&] { return server->zrDeviceBox().RegisteredIds().size() == 3; }));
    // The kernel may still find room for a short frame now and then: demand until the
    // stalled link's write fails.
    for (int attempt = 0; attempt < 50 && FillSendQueueOf(*server, *t[1]); ++attempt) {
        server->SendDemandToDisconnectClients();
        for (int i : {0, 2}) {
            auto f = t[i]->ReadCmd("SD");
            ASSERT_TRUE(f) << "terminal " << i + 1;
            EXPECT_EQ(f->id, 10);
        }
    }
    // The stalled link was ended by its failed write, not left to block the next one.
    EXPECT_TRUE(t[1]->WaitClosed(5000));
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 2; }));
    EXPECT_TRUE(
        LogHas("zrServer :: Nepovedlo se odeslat Contextu zpravu, protoze uz nejspis neni "
               "pripojen"));
}

TEST_F(Faults, AnOperatorSendToAStalledTerminalFailsAndEndsItsLink) {
    server->EchoTimeout = 60000;
    server->AutoHandleMsgToDB = false;
    server->MainThreadWriteTimeout = 100;
    const auto port = Start();
    TestTerminal t(port);
    t.Send(4, "PR", "x");
    ASSERT_TRUE(PumpUntil([&] { return server->zrDeviceBox().RegisteredIds().size() == 1; }));
    const std::uint64_t id = ContextIdOf(*server, t);
    ASSERT_NE(id, 0u);
    bool failed = false;
    for (int attempt = 0; attempt < 50 && !failed && FillSendQueueOf(*server, t); ++attempt) {
        try {
            server->SendMsg(id, "Server block device", "BT");
        } catch (const std::exception& e) {
            failed = true;
            EXPECT_STREQ(e.what(), "Write timed out.");
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(t.WaitClosed(5000));
    EXPECT_TRUE(PumpUntil([&] { return server->CountConnection() == 0; }));
}

TEST_F(Faults, ConnectionsBeyondTheLimitsAreRefusedWithALogLine) {
    server->EchoTimeout = 60000;
    server->AutoHandleMsgToDB = false;
    server->MaxConnections = 3;
    server->MaxUnregistered = 2;
    const auto port = Start();
    TestTerminal a(port), b(port);
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 2; }));
    TestTerminal refused(port);  // a third that has not registered
    EXPECT_TRUE(refused.WaitClosed(2000));
    a.Send(1, "PR", "x");  // one registers: room for one more unregistered
    ASSERT_TRUE(PumpUntil([&] { return server->zrDeviceBox().RegisteredIds().size() == 1; }));
    TestTerminal c(port);
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 3; }));
    TestTerminal over(port);  // the fourth is one too many
    EXPECT_TRUE(over.WaitClosed(2000));
    // The third one is still served: it registers.
    c.Send(3, "PR", "x");
    EXPECT_TRUE(PumpUntil([&] { return server->zrDeviceBox().RegisteredIds().size() == 2; }));
    const auto lines = LogTexts();
    int refusals = 0;
    for (const auto& l : lines)
        if (l.find("zrServer :: Connection refused from ip: 127.0.0.1:") == 0) ++refusals;
    EXPECT_GE(refusals, 1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find(":: too many unregistered connections (2)") != std::string::npos;
    }));
}

TEST_F(Faults, DataThatIsNotUtf8GetsARedLineWithItsBytes) {
    server->EchoTimeout = 60000;
    server->AutoHandleMsgToDB = false;
    const auto port = Start();
    {
        TestTerminal t(port);
        t.Send(5, "PR", "ok");
        t.Send(5, "PR", std::string("karta \xC3\x28\xFF\\"));
        ASSERT_TRUE(PumpUntil([&] {
            auto l = server->TcpServer().LockList();
            auto* core = l.empty() ? nullptr : static_cast<TClientCore*>(l.List()[0]->Data());
            return core && core->CountMsgReceived() == 2;
        }));
    }
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 0; }));
    // The bytes are escaped in the line, and the file escapes the line's backslashes again.
    const std::string text = DeviceLogAfterStop();
    EXPECT_NE(text.find("ClientCore [5] :: Data nejsou platne UTF-8, predany jako prazdny text :: "
                        R"([5] (PR|karta \\xC3(\\xFF\\\\))"),
              std::string::npos)
        << text;
}

// The terminal chooses its command and data: whatever placeholders they hold, each stays in
// its own slot of the line.
TEST_F(Faults, PlaceholdersSentByATerminalStayInTheirSlots) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%s", "karta"}, {"%s", "%s"}, {"%d", "%s"}, {"PR", "%s|%d %s"}, {"%%", "%"}};
    const std::string text = DeviceLogOfFrames(6, cases);
    for (const auto& [cmd, data] : cases) {
        SCOPED_TRACE(cmd + "|" + data);
        EXPECT_NE(
            text.find(" :: ClientCore [6] :: Prisla zprava :: [6] (" + cmd + "|" + data + ")\r\n"),
            std::string::npos)
            << text;
    }
}

// Characters that would reorder, split or restyle a line reach the device log escaped,
// from the command as from the data.
TEST_F(Faults, TextThatCouldShapeTheLineReachesTheDeviceLogEscaped) {
    const struct {
        std::string cmd;
        std::string data;
        const char* logged;
    } cases[] = {
        {"PR", "karta \u202e321", "(PR|karta \\u202E321)"},
        {"PR", "a\u2066b\u2069c", "(PR|a\\u2066b\\u2069c)"},
        {"PR", "a\u2028b\u0085c", "(PR|a\\u2028b\\u0085c)"},
        {"PR", "a\r\nb", "(PR|a\\r\\nb)"},
        {"\x9B", "2J", "(\\u009B|2J)"},  // the command byte 0x9B is U+009B
    };
    std::vector<std::pair<std::string, std::string>> frames;
    for (const auto& c : cases) frames.emplace_back(c.cmd, c.data);
    const std::string text = DeviceLogOfFrames(7, frames);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_NE(text.find(std::string(" :: ClientCore [7] :: Prisla zprava :: [7] ") + c.logged +
                            "\r\n"),
                  std::string::npos)
            << text;
    }
    EXPECT_TRUE(utf8::IsValid(text));
}

// A terminal that sends its passage and then half-closes its link (it has nothing more to
// say, and reads on) is still there to be answered: it gets its "OK", not the outage answer
// of a terminal that left. With an attachment of its own, and in a shared commit, which
// looks whether each terminal is still there before it journals the passage.
TEST_F(Faults, ATerminalThatHalfClosesAfterItsPassageGetsItsAnswer) {
    TestDatabase db(TestDatabase::Where::Embedded, TestDatabase::Content::SampleData);
    for (const bool groupCommit : {false, true}) {
        SCOPED_TRACE(groupCommit ? "group commit" : "own attachment");
        MakeServer();
        server->AttachDatabase = true;
        server->DBparams().Assign(db.Params());
        server->EchoTimeout = 60000;
        if (groupCommit) {
            server->SetAttachments(2);
            server->SetGroupCommit(std::chrono::milliseconds(50));
        }
        server->CreateGlobalDB();
        const auto port = Start();
        TestTerminal t(port);
        t.Send(1, "PR", "karta");
        t.Link().ShutdownWrite();
        const auto answer = t.Read(20000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->cmd, "OK") << answer->data;
        server.reset();
    }
}

// The tick fetched the planned events, and the link could not take them: each one is told,
// with its command and data, so that the operator can queue it again.
TEST(PlannedEventFaults, EventsThatCouldNotBeSentGetARedLineEach) {
    TestDatabase db(TestDatabase::Where::Embedded, TestDatabase::Content::SampleData);
    const std::string text(990, 'x');
    const tFDbConnectionsParams params = db.Params();
    ConnectedPair pair;
    const auto display = std::make_shared<RecordingDisplay>();
    bool failed = false;
    {
        TClientCore core(nullptr, &pair.Server(), &params);
        core.Visuals().SetDisplay(display);
        core.SetIDperiferie(3);
        core.DBcore->SetDBactive(true);
        // The kernel may still take a batch in; another batch then.
        for (int batch = 0; batch < 20 && !failed; ++batch) {
            std::string script;
            for (int i = 0; i < 300; ++i)
                script +=
                    "INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES "
                    "(3, 'ZP', '" +
                    std::to_string(batch * 1000 + i) + text + "');\n";
            db.Run(script + "COMMIT;\n");
            core.SetCallPlanovneUdalosti_MamTamZaznam(true);
            FillSendQueue(pair.ServerIO());
            const net::WriteBound bound(std::chrono::milliseconds(50));
            try {
                core.CallPlanovaneUdalosti();
            } catch (const net::NetError& e) {
                failed = true;
                EXPECT_STREQ(e.what(), "Write timed out.");
            }
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(pair.ServerIO().WriteFailed());
    std::vector<std::string> red;
    for (const auto& line : display->Lines())
        if (line.color == clr::Red) red.push_back(line.text);
    ASSERT_FALSE(red.empty());
    for (const std::string& line : red)
        EXPECT_NE(line.find("ClientCore [3] :: Planovana udalost pro zarizeni 3 nebyla dorucena :: "
                            "(ZP|"),
                  std::string::npos)
            << line;
    // The last one fetched is among them, whole.
    EXPECT_NE(red.back().find("99" + text + ") :: Write timed out."), std::string::npos);
    // Every event was fetched: each one went out or has its line.
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM system_planovane_udalosti WHERE device_id = 3 "
                        "AND fetched_at IS NULL"),
              "0");
}

// A link that is dead or still blocked in a write gets no fetch: the events stay waiting in
// the database instead of being marked and lost.
TEST(PlannedEventFaults, NoFetchForALinkThatCannotTakeTheEvents) {
    TestDatabase db(TestDatabase::Where::Embedded, TestDatabase::Content::SampleData);
    const tFDbConnectionsParams params = db.Params();
    ConnectedPair pair;
    {
        TClientCore core(nullptr, &pair.Server(), &params);
        core.SetIDperiferie(3);
        core.DBcore->SetDBactive(true);
        core.SetCallPlanovneUdalosti_MamTamZaznam(true);
        pair.Server().Disconnect();
        core.CallPlanovaneUdalosti();
        EXPECT_TRUE(core.CallPlanovneUdalosti_MamTamZaznam());
    }
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM system_planovane_udalosti "
                        "WHERE device_id = 3 AND fetched_at IS NULL"),
              "2");
}

}  // namespace
}  // namespace testsupport
