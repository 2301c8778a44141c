// The whole data flow: real terminals on loopback, the server, the data module's models
// and a real embedded database built from db/.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/UDataModule.h"
#include "database/FbAccess.h"
#include "database/tests/DbTestSupport.h"
#include "server/tests/ServerFixture.h"

using namespace testsupport;

namespace {

// Answers keyed by the passage's data, so every kind of answer can be asked for.
const char* kAnswerTable = R"(
CREATE TABLE test_answers (k VARCHAR(20) NOT NULL PRIMARY KEY, a_cmd VARCHAR(2),
                           a_data VARCHAR(100), a_stav VARCHAR(50));
INSERT INTO test_answers VALUES ('ok', 'OK', 'ABC', 'S1');
INSERT INTO test_answers VALUES ('er', 'ER', 'X', 'S2');
INSERT INTO test_answers VALUES ('msg', '', 'X', 'S3');
INSERT INTO test_answers VALUES ('empty', '', '', 'S4');
INSERT INTO test_answers VALUES ('', '', '', 'Odpojeno');
SET TERM ^ ;
CREATE OR ALTER PROCEDURE f_prechod (id INTEGER, in_cmd VARCHAR(2), in_data VARCHAR(8000))
RETURNS (cmd VARCHAR(2), data VARCHAR(8100), stav VARCHAR(50))
AS
DECLARE VARIABLE n INTEGER;
BEGIN
    INSERT INTO system_prechody (device_id, cmd, data) VALUES (:id, :in_cmd, :in_data);
    IF (in_data = 'fail') THEN n = 1 / 0;
    FOR SELECT a_cmd, a_data, a_stav FROM test_answers WHERE k = :in_data
        INTO :cmd, :data, :stav DO SUSPEND;
END^
SET TERM ; ^
)";

// Every test runs with an attachment per terminal and with a pool shared by all of them.
class EndToEnd : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // Events planned in the sample data would be sent by the server's timer and mix with the
        // frames a test expects.
        db.Run("DELETE FROM system_planovane_udalosti;");
        dm = std::make_unique<TDMnonVisual>(folder.string() + "/");
        dm->SetDisplay(&log, &notAssigned, &devices, &label, &chart);
        TzrTCPServer& s = dm->zrServer();
        // The login has to be in place before the global connections are made and before the
        // server starts to accept terminals.
        s.DBparams().Assign(db.Params());
        s.LogClientCore = true;
        // Port 0 lets the system pick a free port, so test runs do not collide; the real number is
        // known only after SetActive and is read back below.
        s.Bindings().assign(1, net::Binding{"127.0.0.1", 0});
        // The parameter is 0 for an attachment per terminal, or the number of attachments in the
        // shared pool.
        s.SetAttachments(GetParam());
        s.CreateGlobalDB();
        dm->CreateGlobalDBconnection();
        DeviceListLoader loader(devices);
        // The catalogue is loaded before the server listens, so a terminal that registers finds
        // its row at once. One test below undoes this on purpose.
        ASSERT_TRUE(dm->DBcore_DMGlobal->Peripheral_Load(loader));
        s.SetActive(true);
        port = s.BoundPorts().at(0);
    }
    void TearDown() override {
        // The server and its connection threads end here, while the models and the database are
        // still alive. A test that has already reset dm loses nothing by the second reset.
        dm.reset();
        QCoreApplication::processEvents();
    }
    DeviceRowRef RowOf(int id) { return devices.FindFirstById(std::to_string(id)); }
    // Counts the journalled passages that meet the condition; the default "1=1" counts them all.
    int Journal(const std::string& where = "1=1") {
        return std::stoi(db.Scalar("SELECT COUNT(*) FROM system_prechody WHERE " + where));
    }
    // Connects, sends one message and returns once the row shows the connection as "-1". The
    // answer to that message is left unread, so a caller that expects other frames has to read it
    // first.
    std::unique_ptr<TestTerminal> Register(int id, const std::string& data = "hi") {
        auto t = std::make_unique<TestTerminal>(port);
        t->Send(std::uint16_t(id), "XY", data);
        EXPECT_TRUE(PumpUntil([&] {
            auto r = RowOf(id);
            return r && r->connected == "-1";
        }));
        return t;
    }

    TestDatabase db{TestDatabase::Where::Embedded, TestDatabase::Content::SampleData};
    ScratchFolder scratch;
    const std::filesystem::path& folder = scratch.Path();
    LogListModel log, notAssigned;
    DeviceListModel devices{DeviceListModel::DefaultHeaders()};
    LabelModel label;
    ChartModel chart;
    std::unique_ptr<TDMnonVisual> dm;
    std::uint16_t port = 0;
};

}  // namespace

TEST_P(EndToEnd, EveryKindOfAnswer) {
    // The procedure is replaced before the terminal registers, so the registering message "ok" is
    // already answered from the table.
    db.Run(kAnswerTable);
    auto t = Register(3, "ok");
    auto f = t->Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, "OK");
    EXPECT_EQ(f->data, "ABC");
    EXPECT_EQ(f->id, 3);
    const DeviceRowRef row = RowOf(3);
    ASSERT_TRUE(PumpUntil([&] { return row->state == "S1"; }));
    EXPECT_EQ(row->info, "DB odeslal (OK|ABC)");
    EXPECT_EQ(row->address, "Peer IP:Port :: 127.0.0.1:" + std::to_string(t->Link().LocalPort()));

    struct Case {
        std::string key, info, state;
    };
    // The order of the cases matters: "empty" has neither a command nor data, so only the state
    // moves to S4 and the info left by "msg" stays.
    for (const Case& c : {Case{"er", "DB Err: X", "S2"}, Case{"msg", "DB Msg: X", "S3"},
                          Case{"empty", "DB Msg: X", "S4"}}) {
        t->Send(3, "XY", c.key);
        // Waiting for the state keeps the passages apart: each has its own state text, so seeing
        // it shows that this answer, not an earlier one, has arrived.
        ASSERT_TRUE(PumpUntil([&] { return row->state == c.state; })) << c.key;
        EXPECT_EQ(row->info, c.info) << c.key;
    }
    // No row: nothing sent, no cell changes.
    const int before = Journal();
    // The procedure journals this message but finds no answer row for it, so the journal is the
    // only place where its handling can be seen.
    t->Send(3, "XY", "norow");
    ASSERT_TRUE(PumpUntil([&] { return Journal() == before + 1; }));
    // The echo is answered once that passage is handled whole; what it posted is then queued.
    t->SendEcho(3, "EE");
    ASSERT_EQ(t->Read()->cmd, "EO");
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(row->state, "S4");
    EXPECT_EQ(row->info, "DB Msg: X");
    // A failed call: the "M" frame; none of the earlier answers sent a frame.
    t->Send(3, "XY", "fail");
    f = t->Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, "M");
    EXPECT_EQ(f->data, "Prechod :: Nepovedlo se dotazat do Databaze");
    // Echo frames never reach the database.
    const int withoutEcho = Journal();
    t->SendEcho(3, "EE");
    ASSERT_EQ(t->Read()->cmd, "EO");
    t->Send(3, "XY", "msg");  // handled after the echo: its answer shows that the echo is done
    ASSERT_TRUE(PumpUntil([&] { return row->state == "S3"; }));
    EXPECT_EQ(Journal(), withoutEcho + 1);

    // The end of the connection is one "SD" passage; the row shows its state and "-".
    t->Close();
    ASSERT_TRUE(PumpUntil([&] { return row->connected == "0"; }));
    // The closing passage carries empty data, which matches the table's row with the empty key and
    // brings the state "Odpojeno".
    EXPECT_EQ(Journal("device_id = 3 AND cmd = 'SD' AND data = ''"), 1);
    // Seven messages: ok, er, msg, empty, norow, fail and msg again; the two echoes are not
    // counted. The result of the wait is ignored, so that on a timeout the check below shows the
    // text actually found.
    PumpUntil([&] { return row->info == "Pocet prijatych zprav: 7"; });
    EXPECT_EQ(row->state, "Odpojeno");
    EXPECT_EQ(row->info, "Pocet prijatych zprav: 7");
    // The module is destroyed before the file is read, so that its server has finished writing the
    // log. dm must not be used after this point.
    const std::string deviceLog = [&] {
        dm.reset();
        return ReadFile((folder / "device_log.txt").string());
    }();
    for (const std::string want :
         {"ClientCore [3] :: CallPrechod :: DB odeslal (OK|ABC)",
          "ClientCore [3] :: CallPrechod :: DB Err: X",
          "ClientCore [3] :: CallPrechod :: chyba, ID device je mansi nez 0",
          "ClientCore [3] :: Prechod :: Nepovedlo se dotazat do Databaze",
          "ClientCore [3] :: Call Abstr Prechod",
          "ClientCore [3] :: Pocet nepovedenych SQL dotazu: 1"})
        EXPECT_NE(deviceLog.find(want), std::string::npos) << want;
}

TEST_P(EndToEnd, UnregisteredConnectionsNeverReachTheDatabase) {
    {
        // Identifier 0 registers nobody: the echo is still answered, while the ordinary message of
        // the second terminal is refused with an "M" frame.
        TestTerminal silent(port);
        silent.SendEcho(0, "EE");
        ASSERT_EQ(silent.Read()->cmd, "EO");
        TestTerminal refused(port);
        refused.Send(0, "XY", "x");
        EXPECT_EQ(refused.Read()->cmd, "M");
    }
    // Both connections must have ended before the journal is counted, because the end of a
    // connection is where an "SD" passage would be written.
    ASSERT_TRUE(PumpUntil([&] { return dm->zrServer().CountConnection() == 0; }));
    EXPECT_EQ(Journal(), 0);
}

TEST_P(EndToEnd, OneOperationAtATimeAnswersEveryPassageOneAfterAnother) {
    constexpr int kTerminals = 4, kPassages = 5;
    db.Run(TimedPassageScript(10));
    // With a pool the limit belongs to the pool; with an attachment per terminal the gate holds
    // the calls back instead. Either way one database operation runs at a time.
    if (TDbPool* pool = dm->zrServer().DbPool())
        pool->SetLimit(1);
    else
        dm->zrServer().DbGate().SetLimit(1);
    {
        std::vector<std::thread> threads;
        std::atomic<int> answered{0};
        for (int i = 0; i < kTerminals; ++i)
            threads.emplace_back([&, i] {
                // The terminal lives inside its thread, so its connection closes when the thread
                // is done, and that causes one closing passage more.
                TestTerminal t(port);
                for (int k = 0; k < kPassages; ++k) {
                    // The text is unique, for example "t2-4", so an equal answer proves that it
                    // belongs to this question and not to another terminal's.
                    const std::string data = "t" + std::to_string(i) + "-" + std::to_string(k);
                    t.Send(std::uint16_t(1000 + i), "PR", data);
                    const auto f = t.ReadCmd("OK", 10000);
                    if (f && f->data == data) ++answered;
                }
            });
        // The main thread is held here and runs no events, so the answers have to come without its
        // help.
        for (auto& t : threads) t.join();
        EXPECT_EQ(answered.load(), kTerminals * kPassages);
    }
    // Four terminals with five passages and one closing passage each: 4 * (5 + 1) = 24.
    const int journaled = kTerminals * (kPassages + 1);
    ASSERT_TRUE(PumpUntil([&] { return Journal() == journaled; }, 20000)) << Journal();
    // Passages and closing passages alike, in the order they began: each began after the
    // one before it had ended.
    const std::vector<std::string> rows = db.Column(
        "SELECT DATEDIFF(MILLISECOND FROM TIMESTAMP '2000-01-01 00:00:00' TO zacatek) || ' ' || "
        "DATEDIFF(MILLISECOND FROM TIMESTAMP '2000-01-01 00:00:00' TO konec) "
        "FROM system_prechody ORDER BY zacatek");
    ASSERT_EQ(rows.size(), std::size_t(journaled));
    // Each row is "begin end" in milliseconds since the same moment. A passage may begin in the
    // very millisecond in which the one before ended, so equal values pass: an end of 130 followed
    // by a begin of 130 is in order.
    long long previousEnd = 0;
    for (const std::string& row : rows) {
        const long long begin = std::stoll(row.substr(0, row.find(' ')));
        const long long end = std::stoll(row.substr(row.find(' ') + 1));
        EXPECT_GE(begin, previousEnd) << "two passages ran side by side";
        previousEnd = end;
    }
}

TEST_P(EndToEnd, PlannedEventsReachTheirTerminalOnce) {
    auto t3 = Register(3);
    auto t5 = Register(5);
    auto t7 = Register(7);
    // The answers to the registering messages are read away, so that later reads find only planned
    // events.
    for (auto* t : {t3.get(), t5.get(), t7.get()}) ASSERT_EQ(t->Read()->cmd, "OK");
    // The events of terminal 3 are mixed with one for terminal 5, so the test shows both that each
    // event finds its own terminal and that the order within a terminal is kept. The accented
    // letters check the text's way through the database and the frame.
    db.Run(
        "INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (3, 'P1', 'první');"
        "INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (5, 'P9', 'pro 5');"
        "INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (3, 'P2', 'druhá');"
        "INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (3, 'P3', 'třetí');"
        "COMMIT;");
    std::vector<std::string> got3, got5, got7;
    // Takes whatever has arrived and stops at the first short read that brings nothing, so the
    // event loop soon gets its turn again.
    auto drain = [](TestTerminal& t, std::vector<std::string>& out) {
        while (auto f = t.Read(1)) out.push_back(f->cmd + ":" + f->data);
    };
    ASSERT_TRUE(PumpUntil(
        [&] {
            drain(*t3, got3);
            drain(*t5, got5);
            return got3.size() >= 3 && got5.size() >= 1;
        },
        5000));
    // A few more ticks: nothing is sent twice, and terminal 7 gets nothing.
    PumpUntil(
        [&] {
            drain(*t3, got3);
            drain(*t5, got5);
            drain(*t7, got7);
            // Never satisfied on purpose: the loop runs for its full 2500 ms, giving a repeated
            // event time to show up.
            return false;
        },
        2500);
    EXPECT_EQ(got3, (std::vector<std::string>{"P1:první", "P2:druhá", "P3:třetí"}));
    EXPECT_EQ(got5, std::vector<std::string>{"P9:pro 5"});
    EXPECT_TRUE(got7.empty());
}

TEST_P(EndToEnd, FailedFetchKeepsTheFlagAndTriesAgain) {
    auto t3 = Register(3);
    ASSERT_EQ(t3->Read()->cmd, "OK");
    db.Run(
        "INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (3, 'P1', 'x');"
        "COMMIT;");
    {
        // Another program holds the event row: fetching it meets a lock conflict.
        FbConnection c;
        c.Attach(db.ConnectionName(), db.Login());
        // Transaction and statement are declared after the connection they use, so they are
        // destroyed before it.
        FbTransaction tr(c);
        tr.Start();
        FbStatement st(c, tr);
        // The update changes no value, but its uncommitted row version keeps others from changing
        // the row until the rollback.
        st.Prepare("UPDATE system_planovane_udalosti SET data = data WHERE device_id = 3");
        st.Execute();
        std::optional<RxFrame> f;
        ASSERT_TRUE(PumpUntil([&] { return bool(f = t3->Read(1)); }, 5000));  // the tick runs here
        EXPECT_EQ(f->cmd, "M");
        EXPECT_EQ(f->data, "PlanUdalosti :: Nepovedlo se dotazat do Databaze");
        // The rollback frees the row and leaves the event as it was, so a later tick can fetch it.
        tr.Rollback();
    }
    // Further "M" frames may have been sent before the lock was released, so the test accepts any
    // number of them and waits until the last frame is the event.
    std::vector<std::string> got;
    ASSERT_TRUE(PumpUntil(
        [&] {
            while (auto f = t3->Read(1)) got.push_back(f->cmd);
            return !got.empty() && got.back() == "P1";
        },
        5000))
        << ::testing::PrintToString(got);
}

TEST_P(EndToEnd, OneFailingClientCoreDoesNotStopTheTick) {
    std::mutex m;
    std::vector<int> expired;
    std::vector<LogEntry> lines;
    // For terminal 5 the handler throws before it notes anything, so expired can hold only
    // identifiers whose turn went through.
    dm->zrServer().OnCountTimerExecute = [&](void*, std::uint16_t id, net::Context*) {
        if (id == 5) throw std::runtime_error("count timer of 5");
        expired.push_back(id);
    };
    // Only the tick's exception lines and the dashed separators are kept. The handler may be
    // called from connection threads, hence the lock around lines.
    dm->zrServer().OnLog = [&](void*, const std::string& t, std::uint32_t c) {
        std::lock_guard l(m);
        if (t.find("TimerClientExecute") != std::string::npos || t.find("---") != std::string::npos)
            lines.push_back({t, c});
    };
    auto t5 = Register(5);
    auto t9 = Register(9);
    {
        std::lock_guard l(m);
        // Ticks that ran during the registrations may already have left entries; only what comes
        // from here on is to be judged.
        lines.clear();
        expired.clear();
    }
    dm->zrServer().TimerServerExecute();
    // The tick's walk comes when its check is back; the timer may add ticks of its own.
    ASSERT_TRUE(PumpUntil([&] { return !dm->zrServer().TickCheckRunning(); }));
    {
        std::lock_guard l(m);
        ASSERT_FALSE(expired.empty());
        // The number of ticks is not fixed, so the list is not compared as a whole: each entry
        // must be 9, however many there are.
        EXPECT_EQ(std::count(expired.begin(), expired.end(), 9), std::ptrdiff_t(expired.size()));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "zrServer :: TimerClientExecute :: Exception: count timer of 5");
        EXPECT_EQ(lines[1].text, "zrServer :: " + std::string(61, '-'));
        EXPECT_EQ(lines[1].color, clr::Red);
    }
    EXPECT_EQ(dm->zrServer().PlannedListSize(), 0u);
    dm.reset();  // its connection threads use the handlers above until it is gone
}

TEST_P(EndToEnd, RowsBindUnbindAndUnknownIdentifiersAreListed) {
    auto t4 = Register(4);
    EXPECT_TRUE(PumpUntil([&] { return label.Text() == "Connected: 1"; }));
    // Device 20 has no row (its type is unknown): it is listed with its peer.
    auto t20 = std::make_unique<TestTerminal>(port);
    t20->Send(20, "XY", "x");
    ASSERT_TRUE(PumpUntil([&] { return notAssigned.Count() == 1; }));
    EXPECT_EQ(notAssigned.At(0).text,
              "20 :: Peer IP:Port :: 127.0.0.1:" + std::to_string(t20->Link().LocalPort()));
    // An exception on a bound connection marks its row; on an unbound one it is "nonID".
    std::uint64_t ctx4 = 0, ctx20 = 0;
    {
        // The list stays locked for this block, so the contexts cannot go away while they are
        // used. The lock ends with the block, before events are pumped again.
        auto l = dm->zrServer().TcpServer().LockList();
        for (net::Context* c : l) {
            auto* core = static_cast<TClientCore*>(c->Data());
            (core->IDperiferie() == 4 ? ctx4 : ctx20) = c->Id();
            // The event is raised by hand for both connections: terminal 4 has a row to be marked,
            // terminal 20 has none.
            dm->zrServer().OnException(
                c, std::runtime_error("bad " + std::to_string(core->IDperiferie())));
        }
    }
    ASSERT_TRUE(PumpUntil([&] { return RowOf(4)->address == "Vyvrhnul Exception"; }));
    ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 2; }));
    // Each log line begins with its time, which is cut off by starting at " :: DM :: ". The texts
    // are then searched, not compared by position, since other lines may stand between them.
    std::vector<std::string> texts;
    for (int i = 0; i < log.Count(); ++i)
        texts.push_back(log.At(i).text.substr(log.At(i).text.find(" :: DM :: ")));
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), " :: DM :: 4 zrServerException :: Exception: bad 4"),
        texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        " :: DM :: nonID zrServerException :: Exception: bad 20"),
              texts.end());
    EXPECT_NE(ctx4, ctx20);

    // The unrecognised terminal leaves its list when it disconnects, while a row of the catalogue
    // stays and is only unbound, with its caption unchanged.
    t20.reset();
    ASSERT_TRUE(PumpUntil([&] { return notAssigned.Count() == 0; }));
    t4.reset();
    ASSERT_TRUE(PumpUntil([&] { return RowOf(4)->connected == "0"; }));
    EXPECT_EQ(RowOf(4)->boundContext, 0u);
    EXPECT_EQ(RowOf(4)->caption, "Sklad – čtečka");
    EXPECT_TRUE(PumpUntil([&] { return label.Text() == "Connected: 0"; }));
}

// The catalogue comes from a database worker, so terminals may register before it arrives;
// they must be on their rows once it does, and one that left meanwhile must not be.
TEST_P(EndToEnd, TerminalsThatRegisteredBeforeTheCatalogueGetTheirRows) {
    // Takes away the catalogue that SetUp has loaded, so the terminals below register while the
    // list has no rows.
    devices.ClearRows();
    auto t3 = std::make_unique<TestTerminal>(port);
    auto t5 = std::make_unique<TestTerminal>(port);
    auto gone = std::make_unique<TestTerminal>(port);
    t3->Send(3, "XY", "hi");
    t5->Send(5, "XY", "hi");
    gone->Send(6, "XY", "hi");
    // An answer shows that the server has handled the terminal's message, so all three have
    // registered before the catalogue arrives.
    ASSERT_TRUE(t3->Read().has_value());
    ASSERT_TRUE(t5->Read().has_value());
    ASSERT_TRUE(gone->Read().has_value());
    gone.reset();
    // Waits until the server has dropped the third connection; otherwise it could still be bound
    // to row 6 below.
    ASSERT_TRUE(PumpUntil([&] { return dm->zrServer().TcpServer().LockList().size() == 2; }));

    DeviceListLoader loader(devices);
    ASSERT_TRUE(dm->DBcore_DMGlobal->Peripheral_Load(loader));
    // Must follow the loading, as it needs the rows to bind to.
    dm->BindEarlyRegistrations();
    ASSERT_TRUE(
        PumpUntil([&] { return RowOf(3)->connected == "-1" && RowOf(5)->connected == "-1"; }));
    EXPECT_NE(RowOf(3)->boundContext, 0u);
    // The two rows must hold different connections, not one bound twice.
    EXPECT_NE(RowOf(3)->boundContext, RowOf(5)->boundContext);
    EXPECT_EQ(RowOf(6)->connected, "0");
    EXPECT_EQ(RowOf(6)->boundContext, 0u);
    // Bound for good: the disconnect finds the row.
    t3.reset();
    EXPECT_TRUE(PumpUntil([&] { return RowOf(3)->connected == "0"; }));
}

// Runs each test of the suite twice, under names ending in "OwnAttachment" for 0 and "Pool2" for
// 2.
INSTANTIATE_TEST_SUITE_P(Attachments, EndToEnd, ::testing::Values(0, 2), [](const auto& info) {
    return info.param == 0 ? std::string("OwnAttachment") : "Pool" + std::to_string(info.param);
});
