/*
 * Tests the data module and the display models it writes to, under a clock that the tests move by
 * hand. The module's server is not activated here: its message event is called directly, and what
 * the module posts reaches the models only when the test runs the event loop through PumpUntil or
 * sendPostedEvents. A test therefore acts first, lets the posted work run and then looks at the
 * models. Two tests leave the module aside: one follows a row's block across connections, the
 * other lets a write from the wrong thread end a child process.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/UDataModule.h"
#include "server/tests/ServerFixture.h"

using namespace testsupport;

namespace {

class DataModule : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the module is created, so that it never sees the real time; from here time
        // moves only when a test changes now.
        logclock::SetClock([this] { return now; });
        chart.SetAxis(Ms(now), Ms(now + std::chrono::minutes(3)));
        dm = std::make_unique<TDMnonVisual>(folder.string() + "/");
        dm->SetDisplay(&log, &notAssigned, &devices, &label, &chart);
    }
    void TearDown() override {
        // The module goes first: the clock's function reads this fixture's now, and the models it
        // writes to are still alive.
        dm.reset();
        logclock::SetClock(nullptr);
        QCoreApplication::processEvents();
    }
    static double Ms(logclock::TimePoint t) {
        return double(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    }
    void Message() { dm->zrServer().OnMsgReceive(nullptr, "d", "XY", 1, nullptr); }
    std::vector<double> Ys(int series) {
        std::vector<double> out;
        for (auto& p : chart.Series(series)) out.push_back(p.y);
        return out;
    }

    logclock::TimePoint now = std::chrono::system_clock::from_time_t(1765800000);
    ScratchFolder scratch;
    const std::filesystem::path& folder = scratch.Path();
    LogListModel log, notAssigned;
    DeviceListModel devices{DeviceListModel::DefaultHeaders()};
    LabelModel label;
    ChartModel chart;
    std::unique_ptr<TDMnonVisual> dm;
};

}  // namespace

TEST_F(DataModule, LogListIsClearedPast2000Lines) {
    for (int i = 0; i < 2000; ++i) dm->WriteLog("line", clr::Green);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() == 2000; }));
    EXPECT_EQ(log.At(0).text, logclock::TimeText() + " :: DM :: line");
    dm->WriteLog("one more", clr::Green);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(log.Count(), 0);
}

TEST_F(DataModule, StatisticsPointsAndTheThreeMinuteWindow) {
    Message();  // opens the first interval: no point
    now += std::chrono::milliseconds(1500);
    Message();  // closes it with 2
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Ys(0), std::vector<double>{2});
    EXPECT_EQ(Ys(1), std::vector<double>{2});

    // The second series is the mean of the first one's points: (2 + 1) / 2 = 1.5.
    now += std::chrono::minutes(1);  // after a silence, one point with the messages since
    Message();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Ys(0), (std::vector<double>{2, 1}));
    EXPECT_EQ(Ys(1), (std::vector<double>{2, 1.5}));

    // The clock is now 4 min 1.5 s past the start, beyond the axis end at 3 min. The points are
    // dropped but the mean goes on counting: (2 + 1 + 1) / 3 = 4/3.
    now += std::chrono::minutes(3);  // the window ran out: both series start afresh
    Message();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(Ys(0), std::vector<double>{1});
    EXPECT_EQ(Ys(1), std::vector<double>{4.0 / 3.0});
    EXPECT_EQ(chart.AxisMin(), Ms(now));
    EXPECT_EQ(chart.AxisMax(), Ms(now + std::chrono::minutes(3)));
}

TEST_F(DataModule, WithoutDisplayOnlyTheCountIsKept) {
    dm->SetDisplay(nullptr, nullptr, nullptr, nullptr, nullptr);
    dm->WriteLog("nowhere", clr::Red);
    Message();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(log.Count(), 0);
    EXPECT_TRUE(chart.Series(0).empty());
}

// A client core's reports reach its row through the one mapping of fields onto columns, on
// the main thread, in call order; its lines reach the row's device window once one is open.
TEST_F(DataModule, TerminalReportsLandOnTheRowInOrder) {
    const DeviceRowRef row = devices.AddRow("dev", std::vector<std::string>(8, "-"));
    TzrClientCoreVisuals v;
    v.SetDisplay(std::make_shared<DeviceRowDisplay>(*dm, row));
    // Reported while no window is attached, so it is not kept for later: the list ends up with the
    // one line written after AttachDeviceLog.
    v.LocalLog("before the window", clr::Red);
    LogListModel deviceLog;
    devices.AttachDeviceLog(row, &deviceLog);
    // Written from another thread, applied on the main thread, in call order.
    std::thread writer([&] {
        // A hundred writes to one cell make the order visible: only if the last report is applied
        // last does the cell end as "info 99".
        for (int i = 0; i < 100; ++i) v.SetInfoInList("info " + std::to_string(i));
        v.SetStavInList("S1");
        v.SetIPInList("10.0.0.1:5");
        v.LocalLog("line", clr::Green);
    });
    writer.join();
    EXPECT_EQ(row->info, "-");  // nothing touched the model off the main thread
    ASSERT_TRUE(PumpUntil([&] { return row->state == "S1"; }));
    EXPECT_EQ(row->info, "info 99");
    EXPECT_EQ(row->address, "10.0.0.1:5");
    ASSERT_TRUE(PumpUntil([&] { return deviceLog.Count() == 1; }));
    EXPECT_EQ(deviceLog.At(0).text, logclock::TimeText() + " :: line");
    EXPECT_EQ(deviceLog.At(0).color, clr::Green);
    // A row loaded in part has no column for the field.
    const DeviceRowRef partial = devices.AddRow("part", {"7", "1"});
    // This row has two sub-items, too few for the state column. The exception reaches the caller
    // at once, not later on the main thread.
    v.SetDisplay(std::make_shared<DeviceRowDisplay>(*dm, partial));
    EXPECT_THROW(v.SetStavInList("x"), std::out_of_range);
}

TEST_F(DataModule, ABlockLastsUntilUnblockOrTheNextConnection) {
    const DeviceRowRef row = devices.AddRow("dev", std::vector<std::string>(8, "-"));
    int changes = 0;
    QObject::connect(&devices, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    struct Step {
        const char* what;
        std::uint64_t bind;  // 0: none; ~0: unbind
        std::uint64_t sentTo;
        const char* cmd;
        bool blocked;
        int changes;
    };
    // The steps build on each other, so their order matters. The changes column is a running total
    // of dataChanged signals: binding connection 6 lifts the block but leaves the total at 1, so
    // Bind itself raises no signal.
    const Step steps[] = {
        {"blocked on its connection", 5, 5, "BT", true, 1},
        {"another command leaves it", 0, 5, "M", true, 1},
        {"the same block changes nothing", 0, 5, "BT", true, 1},
        {"the connection ends: the last thing sent stands", ~0ull, 0, "", true, 1},
        {"a new connection starts unblocked", 6, 0, "", false, 1},
        {"a stale connection's block is not its own", 0, 5, "BT", false, 1},
        {"blocked again", 0, 6, "BT", true, 2},
        {"unblocked", 0, 6, "BF", false, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.bind) devices.Bind(row, s.bind == ~0ull ? 0 : s.bind);
        if (*s.cmd) devices.NoteCommandSent(row, s.sentTo, s.cmd);
        EXPECT_EQ(devices.Blocked(row), s.blocked);
        EXPECT_EQ(changes, s.changes);
    }
}

TEST(ThreadRule, AModelWrittenOffTheMainThreadStopsTheProgram) {
    // The "threadsafe" style starts the test program anew for the child instead of only forking,
    // which matters once threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LogListModel box;
    box.Append("main thread", clr::Silver);
    EXPECT_DEATH(std::thread([&] { box.Append("other thread", clr::Silver); }).join(),
                 "AssertMainThread: .*Append.* ran outside the main thread");
    // The forbidden write happened in the child process, so this process still has just its own
    // line.
    EXPECT_EQ(box.Count(), 1);
}
