/*
 * Runs a real server against real terminals over loopback and checks what each side sees: frames
 * and closes at the terminal, log lines, callbacks and counts at the server. Most tests set their
 * options first, call Start, connect terminals and then wait with PumpUntil, because connections
 * are handled on other threads while the wait keeps the main thread's event loop going. The cases
 * cover starting and refused stops, the ownership of identifiers, echo supervision, disconnects,
 * batched logging and the periodic tick. Many raise EchoTimeout to 60000 so that supervision does
 * not disturb what they measure.
 */
#include <atomic>
#include <limits>
#include <ostream>
#include <set>
#include <utility>

#include "common/LogClock.h"
#include "server/tests/ServerFixture.h"
#include "tests/support/FixedLogClock.h"

using namespace testsupport;

namespace {

class Server : public ServerFixture {};

// Connects and waits until the server has the link's client core in place.
std::vector<std::unique_ptr<TestTerminal>> ConnectAll(TzrTCPServer& s, std::uint16_t port, int n) {
    // Each terminal is waited for before the next connects, so the server's list has the same
    // order as this vector. RefusedStop relies on that when it matches t[1] with List()[1].
    std::vector<std::unique_ptr<TestTerminal>> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(std::make_unique<TestTerminal>(port));
        EXPECT_TRUE(PumpUntil([&] {
            auto list = s.TcpServer().LockList();
            // The list entry alone is not enough: a context can be listed before its client core
            // is attached as Data.
            return list.size() == std::size_t(i + 1) &&
                   std::all_of(list.begin(), list.end(), [](net::Context* c) { return c->Data(); });
        }));
    }
    return out;
}

}  // namespace

TEST_F(Server, StartAndStopLogTheirLines) {
    const testsupport::FixedLogClock clock(1765800000);
    const std::string stamp = logclock::DateTimeText();
    Start();
    EXPECT_TRUE(server->Active());
    // The bind line shows the configured port, 0 here, and not the one the system picked.
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{"zrServer :: Server bound to IP 127.0.0.1 on port 0",
                                        "zrServer :: Server started"}));
    for (auto& e : log) EXPECT_EQ(e.color, clr::Green);
    server->SetActive(false);
    EXPECT_FALSE(server->Active());
    server->SetActive(false);  // not online: nothing happens, nothing is logged
    EXPECT_EQ(LogTexts().back(), "zrServer :: Server stopped");
    EXPECT_EQ(LogTexts().size(), 3u);

    // Destroying the server writes the buffered lines out, and the fixed clock makes their stamps
    // predictable.
    const auto lines = Lines(ServerLogAfterStop());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], stamp + " :: zrServer :: Server bound to IP 127.0.0.1 on port 0");
    EXPECT_EQ(lines[1], stamp + " :: zrServer :: Server started");
    EXPECT_EQ(lines[2], stamp + " :: zrServer :: Server stopped");
}

TEST_F(Server, NoBindingRefusesToStart) {
    int boxes = 0;
    // The refusal is reported twice, once through this callback and once as a red log line; the
    // log text has the "zrServer :: " prefix and the box text does not.
    server->OnErrorBox = [&](const std::string& t) {
        ++boxes;
        EXPECT_EQ(t, "Can't start server until you select at least one IP to bind to.");
    };
    server->Bindings().clear();
    server->SetActive(true);
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(boxes, 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text,
              "zrServer :: Can't start server until you select at least one IP to bind to.");
    EXPECT_EQ(log[0].color, clr::Red);
}

TEST_F(Server, BindFailureLogsServerNotStarted) {
    const auto port = Start();
    // The fixture's server already listens on this port, so the second server's bind to the same
    // address must fail.
    auto second = std::make_unique<TzrTCPServer>(folder.string() + "/");
    std::vector<LogEntry> lines;
    second->OnLog = [&](void*, const std::string& t, std::uint32_t c) { lines.push_back({t, c}); };
    second->Bindings().assign(1, net::Binding{"127.0.0.1", port});
    second->SetActive(true);
    EXPECT_FALSE(second->Active());
    ASSERT_EQ(lines.size(), 3u);
    // The green "not started" line comes before the red one. The text of the other two lines is
    // left unchecked.
    EXPECT_EQ(lines[1].text, "zrServer :: Server not started");
    EXPECT_EQ(lines[1].color, clr::Green);
    EXPECT_EQ(lines[2].color, clr::Red);
}

// A refused stop names every connection while there are few, and sums them up above
// that; the unread input is counted without being read.
struct RefusedStopCase {
    const char* name;
    int terminals;  // only the second leaves unread input
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of its raw bytes.
void PrintTo(const RefusedStopCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedStop : public ServerFixture, public ::testing::WithParamInterface<RefusedStopCase> {};

TEST_P(RefusedStop, StopWithTerminalsConnectedIsRefused) {
    const RefusedStopCase& tc = GetParam();
    server->EchoTimeout = 60000;
    const auto port = Start();
    auto t = ConnectAll(*server, port, tc.terminals);
    // An incomplete frame stays in the input buffer, which gives the stop check something unread
    // to count.
    t[1]->Link().Send({20, 0, 1, 0, 5});  // half a frame
    // Without this wait the stop could run before the bytes arrive, and the count would be 0
    // instead of 1.
    ASSERT_TRUE(PumpUntil([&] {
        auto l = server->TcpServer().LockList();
        return !l.List()[1]->IO().InputBufferIsEmpty();
    }));
    {
        // Drops the start-up lines, so that the log holds only what the refused stop writes.
        std::lock_guard l(logMutex);
        log.clear();
    }
    server->SetActive(false);
    EXPECT_TRUE(server->Active());
    // The expected log is one prefixed line for each entry of the case, followed by the final
    // refusal.
    std::vector<std::string> expected;
    for (const auto& line : tc.lines)
        expected.push_back("zrServer :: Nelze vypnout :: pocet pripojenych klientu: " + line);
    expected.push_back("zrServer :: Server not stopped");
    EXPECT_EQ(LogTexts(), expected);
    std::lock_guard l(logMutex);
    // All lines but the last are red. Writing i + 1 < size avoids the unsigned wrap that size - 1
    // would have on an empty log.
    for (std::size_t i = 0; i + 1 < log.size(); ++i) EXPECT_EQ(log[i].color, clr::Red);
    EXPECT_EQ(log.back().color, clr::Green);
}

static_assert(TzrTCPServer::kStopCheckLines == 5, "the cases below count on it");

// The number after "IO Handlers" is a running total: of three terminals only the second has unread
// input, so the lines read 0, 1, 1. Six terminals exceed the limit of 5 and give a single line
// with the final total, 1.
INSTANTIATE_TEST_SUITE_P(
    Server, RefusedStop,
    ::testing::Values(RefusedStopCase{"OneLineEach",
                                      3,
                                      {"3 :: IO Handlers: 0", "3 :: IO Handlers: 1",
                                       "3 :: IO Handlers: 1"}},
                      RefusedStopCase{"OneLineForMany", 6, {"6 :: IO Handlers: 1"}}),
    [](const ::testing::TestParamInfo<RefusedStopCase>& i) { return i.param.name; });

// A stop check that fails refuses the stop, with a red line: the terminals stay served.
TEST_F(Server, AFailingStopCheckRefusesTheStop) {
    // Shared: connection threads may still log after the body ends.
    const auto broken = std::make_shared<std::atomic<bool>>(false);
    // Throws just for the stop check's own lines, and only once the flag is set. The line
    // reporting the exception lacks that text, so it is still recorded.
    server->OnLog = [this, broken](void*, const std::string& text, std::uint32_t c) {
        if (*broken && text.find("Nelze vypnout") != std::string::npos)
            throw std::runtime_error("the log broke");
        std::lock_guard l(logMutex);
        log.push_back({text, c});
    };
    const auto port = Start();
    auto t = ConnectAll(*server, port, 1);
    {
        std::lock_guard l(logMutex);
        log.clear();
    }
    *broken = true;
    server->SetActive(false);
    EXPECT_TRUE(server->Active());
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{"zrServer :: CanStopServer :: Exception: the log broke",
                                        "zrServer :: Server not stopped"}));
    EXPECT_EQ(log.at(0).color, clr::Red);
    // The terminal is still counted, so the refused stop did not drop it.
    EXPECT_EQ(server->CountConnection(), 1u);
}

// MaxConnections 0 sets no limit, so the count must not wrap at 65,536: a count that came
// back to 0 with terminals connected would leave the tick off.
static_assert(
    std::numeric_limits<decltype(std::declval<TzrTCPServer&>().CountConnection())>::max() >=
        std::numeric_limits<std::uint32_t>::max(),
    "the connection count is wide");

TEST_F(Server, RegistrationFromTheFirstFrame) {
    // Shared with the callbacks, which connection threads may still run after the body ends.
    struct Seen {
        std::mutex m;
        std::vector<std::uint16_t> ids, messages;
        // Takes the lock itself, so it must not be called with m held. The vector passed in has to
        // be one of this object's own, or m would not guard it.
        std::size_t Count(const std::vector<std::uint16_t>& v) {
            std::lock_guard l(m);
            return v.size();
        }
    };
    // Each callback holds its own copy of the pointer, so the record lives as long as any callback
    // that may write to it.
    const auto seen = std::make_shared<Seen>();
    server->OnIdReceived = [seen](TClientCore*, std::uint16_t id, net::Context*) {
        std::lock_guard l(seen->m);
        seen->ids.push_back(id);
    };
    server->OnMsgReceive = [seen](TClientCore*, const std::string&, const std::string&,
                                  std::uint16_t id, net::Context*) {
        std::lock_guard l(seen->m);
        seen->messages.push_back(id);
    };
    const auto port = Start();
    TestTerminal first(port);
    first.Send(7, "PR", "a");
    // Waiting for the callback makes sure that 7 is held before the competing connections below
    // try it.
    ASSERT_TRUE(PumpUntil([&] { return seen->Count(seen->ids) == 1; }));
    {
        std::lock_guard l(seen->m);
        EXPECT_EQ(seen->ids[0], 7);
    }
    EXPECT_EQ(server->zrDeviceBox().RegisteredIds(), std::vector<std::string>{"7"});
    first.Send(7, "PR", "b");
    ASSERT_TRUE(PumpUntil([&] { return seen->Count(seen->messages) == 1; }));

    // A second connection with 7, and one with 0: the "M" frame, then the close.
    for (std::uint16_t id : {7, 0}) {
        // The refusal frame repeats the identifier that was asked for. Identifier 0 gets the same
        // text although nobody holds it, since it can never be registered.
        TestTerminal other(port);
        other.Send(id, "PR", "x");
        auto f = other.Read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->cmd, "M");
        EXPECT_EQ(f->id, id);
        EXPECT_EQ(f->data, "Bohuzel uz je s timto ID pripojen nekdo jiny");
        EXPECT_TRUE(other.WaitClosed());
    }
    EXPECT_EQ(server->zrDeviceBox().RegisteredIds(), std::vector<std::string>{"7"});
    // Neither refused attempt raised OnIdReceived: the count is still the one from the first
    // terminal.
    EXPECT_EQ(seen->Count(seen->ids), 1u);
    // The holder's link is still served.
    first.Send(7, "PR", "d");
    EXPECT_TRUE(PumpUntil([&] { return seen->Count(seen->messages) == 2; }));

    // Once the holder leaves, 7 is free again.
    first.Close();
    // The identifier is released some time after the terminal closes, so reconnecting without this
    // wait could be refused as a duplicate.
    ASSERT_TRUE(PumpUntil([&] { return server->zrDeviceBox().RegisteredIds().empty(); }));
    TestTerminal again(port);
    again.Send(7, "PR", "c");
    EXPECT_TRUE(PumpUntil([&] { return server->zrDeviceBox().RegisteredIds().size() == 1; }));
}

TEST_F(Server, FiftyConnectionsRaceForOneIdentifier) {
    const auto port = Start();
    std::vector<std::unique_ptr<TestTerminal>> t;
    // All 50 are connected before any of them sends, so that their registrations overlap as much
    // as possible.
    for (int i = 0; i < 50; ++i) t.push_back(std::make_unique<TestTerminal>(port));
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 50; }));
    for (auto& x : t) x->Send(33, "PR", "race");
    // The losers are told and closed; then every one of them has its "M" frame waiting.
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 1; }, 30000));
    int refused = 0;
    for (auto& x : t)
        if (auto f = x->Read(100); f && f->cmd == "M" && f->id == 33) ++refused;
    // Exactly one of the 50 may win: 49 refusals and one registered 33. Two winners or none would
    // break one of these checks.
    EXPECT_EQ(refused, 49);
    EXPECT_EQ(server->zrDeviceBox().RegisteredIds(), std::vector<std::string>{"33"});
}

TEST_F(Server, EchoSupervisionDropsSilentLinks) {
    // Small values let the supervision run its full course within the test.
    server->EchoTimeout = 100;
    server->EchoPokusuDoOdpojeni = 2;
    const auto port = Start();
    struct Case {
        bool registered;
        int echoRequests;  // "EE" frames before the close
    };
    // With a limit of 2 attempts, a silent terminal gets 3 echo requests if it registered and 4 if
    // it did not, and then its link is closed.
    for (const Case c : {Case{true, 3}, Case{false, 4}}) {
        TestTerminal t(port);
        if (c.registered) {
            t.Send(21, "PR", "hi");
        }
        int ee = 0;
        for (;;) {
            // Ends when no frame comes within 2000, far longer than the echo period, so an empty
            // read here means that the requests have stopped.
            auto f = t.Read(2000);
            if (!f) break;
            if (f->cmd == "EE") {
                ++ee;
                // The request carries the terminal's identifier, or 0 while it has none.
                EXPECT_EQ(f->id, c.registered ? 21 : 0);
            }
        }
        EXPECT_EQ(ee, c.echoRequests) << (c.registered ? "registered" : "unregistered");
    }
    // A terminal that answers every echo request stays.
    TestTerminal alive(port);
    alive.Send(22, "PR", "hi");
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        // Echo requests come much more often than every 500, so a read without a frame is taken as
        // a dropped link.
        auto f = alive.Read(500);
        ASSERT_TRUE(f) << "dropped after " << answered << " echo answers";
        if (f->cmd == "EE") {
            alive.SendEcho(22, "EO");
            ++answered;
        }
    }
    // Four answers are more requests than the 3 after which a silent registered terminal is
    // dropped, so it is the answers that kept this link open.
    EXPECT_GE(answered, 4);
}

TEST_F(Server, DisconnectReleasesTheIdentifierAndLogs) {
    server->EchoTimeout = 60000;
    // Turns on the client core's log lines, which the checks at the end look for.
    server->LogClientCore = true;
    const auto port = Start();
    {
        TestTerminal t(port);
        t.Send(8, "PR", "x");
        ASSERT_TRUE(PumpUntil([&] { return server->zrDeviceBox().RegisteredIds().size() == 1; }));
        t.Link().Send({30, 0, 2});  // half a frame stays unread
        // The list is checked for being empty first, because indexing it would be undefined if the
        // link had already gone.
        ASSERT_TRUE(PumpUntil([&] {
            auto l = server->TcpServer().LockList();
            return !l.List().empty() && !l.List()[0]->IO().InputBufferIsEmpty();
        }));
    }
    // The count drops as the disconnect begins; the identifier goes a little later.
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 0; }));
    EXPECT_TRUE(PumpUntil([&] { return server->zrDeviceBox().RegisteredIds().empty(); }));
    // This destroys the server to get its lines into the file, so every check that needs it has to
    // come before.
    const std::string text = DeviceLogAfterStop();
    // Looks for each text anywhere in the file, so the order is not tested. Lines up to the
    // registration carry "neprirazeno", later ones 8. The complete frame counts as the one
    // received message; the half frame shows up only as leftover input.
    for (const std::string want :
         {"ClientCore [neprirazeno] :: Client connection established from ip: 127.0.0.1:",
          "ClientCore [neprirazeno] :: ID zaregistorvano", "ClientCore [8] :: Prislo ID",
          "ClientCore [8] :: Client connection removed from ip: 127.0.0.1:",
          "ClientCore [8] :: ServerInputBuffer NEPRAZDNY",
          "ClientCore [8] :: DB neni dostupna :: abstrDisconnect",
          "ClientCore [8] :: Pocet nepovedenych SQL dotazu: 0",
          "ClientCore [8] :: Pocet prijatych zprav: 1"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
}

TEST_F(Server, DemandHardStopAndManyDrops) {
    server->EchoTimeout = 60000;
    const auto port = Start();
    auto t = ConnectAll(*server, port, 3);
    // The demand is an ordinary frame to each terminal. It carries 10 although none of them has
    // registered an identifier.
    server->SendDemandToDisconnectClients();
    for (auto& x : t) {
        auto f = x->Read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->cmd, "SD");
        EXPECT_EQ(f->id, 10);
        EXPECT_EQ(f->data, "");
    }
    // The hard stop closes the links even with terminals connected, where SetActive(false) would
    // refuse.
    server->StopServerHard();
    for (auto& x : t) EXPECT_TRUE(x->WaitClosed());
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 0; }));

    // These connect to the same port with no second Start, so the hard stop must have left the
    // server listening.
    std::vector<std::unique_ptr<TestTerminal>> many;
    for (int i = 0; i < 200; ++i) many.push_back(std::make_unique<TestTerminal>(port));
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 200; }, 20000));
    // The timer's state can lag behind the connection count, so it is waited for and not checked
    // at once.
    EXPECT_TRUE(PumpUntil([&] { return server->TickTimerActive(); }));
    many.clear();
    // Both conditions must hold together: once the last of the 200 terminals is gone, the tick has
    // to be off as well.
    EXPECT_TRUE(PumpUntil(
        [&] { return server->CountConnection() == 0 && !server->TickTimerActive(); }, 20000));
}

TEST_F(Server, IgnoredExceptionsNeverReachTheEvent) {
    std::vector<std::string> seen;
    server->OnException = [&](net::Context*, const std::exception& e) { seen.push_back(e.what()); };
    server->IgnoredExceptionList = {"closed GRACEFULLY", ""};
    server->EchoTimeout = 60000;
    TestTerminal t(Start());
    ASSERT_TRUE(PumpUntil([&] { return server->CountConnection() == 1; }));
    // The list stays locked to the end of the body, so it cannot change while c refers to one of
    // its entries.
    auto list = server->TcpServer().LockList();
    net::Context& c = *list.List().at(0);
    // The handler is called directly with one error that the list covers and one that it does not;
    // only the second may reach the event.
    server->TcpServer().OnException(c, net::ClosedGracefullyError());
    server->TcpServer().OnException(c, std::runtime_error("other"));
    EXPECT_EQ(seen, std::vector<std::string>{"other"});
}

TEST_F(Server, ServerLogIsWrittenInBatches) {
    {
        std::ofstream f(folder / "server_log.txt", std::ios::binary);
        f << "earlier run\r\n";
    }
    // SetUp's server existed before the file had its first line. This one replaces it and starts
    // on a file with content, which it has to keep.
    MakeServer();
    // The batch is 1250 lines, so these all stay in memory and the file is unchanged.
    for (int i = 1; i <= 1250; ++i) server->Log("line " + std::to_string(i), clr::Green);
    EXPECT_EQ(ReadFile((folder / "server_log.txt").string()), "earlier run\r\n");
    server->Log("line 1251", clr::Green);
    EXPECT_EQ(Lines(ReadFile((folder / "server_log.txt").string())).size(), 1252u);
    // A line break inside a text is written as the visible characters \r\n. The entry stays one
    // line, making 1253 in all, and cannot pass for two.
    server->Log("line 1252\r\nforged", clr::Green);
    const auto lines = Lines(ServerLogAfterStop());
    ASSERT_EQ(lines.size(), 1253u);
    EXPECT_NE(lines.back().find("line 1252\\r\\nforged"), std::string::npos);
}

// A quiet site: a line must not wait in memory for the batch's other 1,250 lines, and an
// audit line of the admin interface is in the file at once, with the lines before it.
TEST_F(Server, ServerLogLinesReachTheFileWithinTheDeadline) {
    const std::string path = (folder / "server_log.txt").string();
    server->Log("quiet line", clr::Green);
    // The wait allows 4000 ms beyond the deadline, so that a slow machine does not fail the test.
    EXPECT_TRUE(PumpUntil([&] { return ReadFile(path).find("quiet line") != std::string::npos; },
                          int(TzrTCPServer::kServerLogDeadline.count()) + 4000));
    server->Log("before the audit", clr::Green);
    // LogNow writes the waiting lines as well as its own, in order. The file is read straight
    // away, with the server still alive, to show that no wait is needed.
    server->LogNow("Admin :: logout :: someone", clr::Blue);
    const auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("before the audit"), std::string::npos);
    EXPECT_NE(lines[2].find("Admin :: logout :: someone"), std::string::npos);
}

TEST_F(Server, TicksAreMeasuredButLoggedOnlyWhenAsked) {
    server->EchoTimeout = 60000;
    // Every tick would now be due for a statistics line, so after one measured tick their absence
    // is down to LogTickStatistics, which is left at its default.
    server->TickStatsEvery = 1;
    server->CreateGlobalDB();
    // The tick runs only while a terminal is connected, so without this one no duration would ever
    // be recorded.
    TestTerminal t(Start());
    // The statistics are written in the same step that records the duration.
    ASSERT_TRUE(PumpUntil([&] { return server->LastTickDuration().count() > 0; }, 5000));
    for (const auto& line : LogTexts()) EXPECT_EQ(line.find("Tick :: "), std::string::npos);
}

TEST_F(Server, TicksAreMeasuredAndLogged) {
    server->EchoTimeout = 60000;
    server->LogTickStatistics = true;
    // The statistics line comes with every second tick, so seeing it proves that the database
    // check has already failed twice.
    server->TickStatsEvery = 2;
    server->CreateGlobalDB();  // no database: each tick's check fails
    TestTerminal t(Start());
    ASSERT_TRUE(PumpUntil(
        [&] {
            // rfind with position 0 matches only at the start of the line. The prefix also checks
            // that one client was counted.
            for (const auto& line : LogTexts())
                if (line.rfind("zrServer :: Tick :: klientu: 1 :: prumer: ", 0) == 0) return true;
            return false;
        },
        5000));
    EXPECT_GT(server->LastTickDuration().count(), 0);
    EXPECT_EQ(server->PlannedListSize(), 0u);
    // Two failed checks so far, and the outage is in the log once.
    const auto texts = LogTexts();
    // The failure is logged when the outage begins and not again on each tick, hence one line
    // after two failed checks.
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "zrServer :: Database Core :: CheckPlanUdalosti :: Exception: Database "
                         "is not connected"),
              1);
}

TEST_F(Server, ConnectionsArrivingFasterThanTheTickDoNotHoldItBack) {
    server->EchoTimeout = 60000;
    server->LogTickStatistics = true;
    // Each tick logs one line, so counting the lines counts the ticks.
    server->TickStatsEvery = 1;
    server->CreateGlobalDB();
    const auto port = Start();
    std::vector<std::unique_ptr<TestTerminal>> t;
    // A new connection every 200 ms for 2.5 s: the tick must still fire once a second.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end) {
        t.push_back(std::make_unique<TestTerminal>(port));
        // The condition is never true, so this simply runs the event loop for 200 ms. A plain
        // sleep would keep a timer in the main thread from firing.
        PumpUntil([] { return false; }, 200);
    }
    int ticks = 0;
    for (const auto& line : LogTexts())
        if (line.rfind("zrServer :: Tick :: ", 0) == 0) ++ticks;
    // If every connection restarted the one-second interval, arrivals 200 ms apart would keep
    // putting the tick off and the count would be 0. About two ticks fit into 2.5 s; asking for
    // one leaves room for a slow machine.
    EXPECT_GE(ticks, 1);
}
