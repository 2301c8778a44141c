/*
 * Steps a countdown timer, the visuals that write to a bound display, and an interval event
 * counter by hand, without starting a server. Time is simulated: each DecCount call is one tick,
 * and the chart reads its clock from a local variable, so no test waits. A recording display keeps
 * the fields and lines it receives, and the assertions read them back.
 */
#include "server/tests/RecordingDisplay.h"
#include "server/tests/ServerFixture.h"

#include <numeric>
#include <optional>

using namespace testsupport;

// Interval 10 expires on ticks 10 and 20, while interval 0 behaves like 1 and expires on every
// tick.
TEST(CountTimer, ExpiresEveryIntervalTicks) {
    struct Case {
        std::uint16_t interval;
        std::vector<int> expiries;    // tick numbers (1-based) that expire in 20 ticks
        std::optional<int> countAt9;  // the count after ticks 9 and 19, where it says something
    };
    std::vector<int> everyTick(20);
    std::iota(everyTick.begin(), everyTick.end(), 1);
    const std::vector<Case> cases = {
        {10, {10, 20}, 1}, {1, everyTick, std::nullopt}, {0, everyTick, std::nullopt}};
    for (const auto& c : cases) {
        TzrClientCoreCountTimer t(nullptr);
        std::vector<int> fired;
        // Declared outside the loop because the handler captures it by reference and records the
        // tick during which it fires.
        int tick = 0;
        t.OnCountTimerExecute = [&](void* sender, std::uint16_t id, net::Context* ctx) {
            EXPECT_EQ(sender, &t);
            EXPECT_EQ(id, 0);
            EXPECT_EQ(ctx, nullptr);
            fired.push_back(tick);
        };
        t.SetTimeoutInterval(c.interval);
        for (tick = 1; tick <= 20; ++tick) {
            t.DecCount();
            // Nine decrements from 10 leave 1, and the reload on tick 10 makes tick 19 read the
            // same.
            if (c.countAt9 && tick % 10 == 9) {
                EXPECT_EQ(t.Count(), *c.countAt9);
            }
        }
        EXPECT_EQ(fired, c.expiries) << "interval " << c.interval;
        // Tick 20 expires in all three cases, so the count has just been reloaded with the
        // interval, 0 included.
        EXPECT_EQ(t.Count(), c.interval);
    }
    // Writing 0 expires at once and reloads.
    TzrClientCoreCountTimer t(nullptr);
    int n = 0;
    t.OnCountTimerExecute = [&](void*, std::uint16_t, net::Context*) { ++n; };
    t.SetTimeoutInterval(4);
    t.SetCount(0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(t.Count(), 4);
}

TEST(CountTimer, ExpiryOfAClientCoreWithoutDatabase) {
    const auto display = std::make_shared<RecordingDisplay>();
    TClientCore core(nullptr, nullptr, nullptr);
    core.Visuals().SetDisplay(display);
    // With an interval of 1, a single DecCount is enough to expire.
    core.CountTimer().SetTimeoutInterval(1);
    core.CountTimer().DecCount();
    ASSERT_EQ(display->Lines().size(), 1u);
    EXPECT_NE(
        display->Lines()[0].text.find(":: ClientCore [neprirazeno] :: CounterTimer Execute DB :: "
                                      "neni aktivni databaze"),
        std::string::npos);
    EXPECT_EQ(display->Lines()[0].color, clr::Red);
    // Relaying off: no database question and no line.
    core.SetClientAutoHandleMsgToDB(false);
    core.CountTimer().DecCount();
    EXPECT_EQ(display->Lines().size(), 1u);
}

TEST(Visuals, ReportNamedFieldsToTheBoundDisplayUnlessUnboundOrDisabled) {
    TzrClientCoreVisuals v;
    // With no display bound, logging must be harmless and the setter reports false.
    v.LocalLog("nowhere", clr::Red);
    EXPECT_FALSE(v.SetStavInList("x"));

    const auto display = std::make_shared<RecordingDisplay>();
    v.SetDisplay(display);
    EXPECT_TRUE(v.SetStavInList("S1"));
    EXPECT_TRUE(v.SetInfoInList("info"));
    EXPECT_TRUE(v.SetIPInList("1.2.3.4:5"));
    v.LocalLog("line", clr::Green);
    const std::vector<std::pair<TerminalField, std::string>> fields = {
        {TerminalField::State, "S1"},
        {TerminalField::Info, "info"},
        {TerminalField::Address, "1.2.3.4:5"}};
    EXPECT_EQ(display->Fields(), fields);
    ASSERT_EQ(display->Lines().size(), 1u);
    // Compared from the first separator on, so the prefix before it is not pinned down.
    EXPECT_EQ(display->Lines()[0].text.substr(display->Lines()[0].text.find(" :: ")), " :: line");
    v.SetEnable(false);
    EXPECT_FALSE(v.SetInfoInList("off"));
    v.LocalLog("off", clr::Green);
    EXPECT_EQ(display->Fields().size(), 3u);
    EXPECT_EQ(display->Lines().size(), 1u);
}

TEST(FileChart, CountsPerInterval) {
    TzrFileChart chart;
    std::uint32_t now = 5000;
    chart.TickCount = [&] { return now; };
    chart.Add();  // the first event records at once
    ASSERT_EQ(chart.Lines().size(), 1u);
    EXPECT_EQ(chart.Lines()[0].substr(chart.Lines()[0].find(',')), ",1\n");
    for (int i = 0; i < 4; ++i) {
        now += 100;
        chart.Add();
    }
    EXPECT_EQ(chart.Lines().size(), 1u);
    // The four events at 5100 to 5400 were only counted; this one, 1000 after the first record,
    // makes the total 5.
    now = 5000 + 1000;
    chart.Add();
    ASSERT_EQ(chart.Lines().size(), 2u);
    EXPECT_EQ(chart.Lines()[1].substr(chart.Lines()[1].find(',')), ",5\n");
    // Across the wrap of the 32-bit tick counter.
    now = 0xFFFFFFF0u;
    chart.Add();
    // In unsigned 32-bit arithmetic this is 0x110, or 272, after the previous event, too soon for
    // another line. The third line comes from the event before the wrap.
    now = 0x00000100u;
    chart.Add();
    EXPECT_EQ(chart.Lines().size(), 3u);
}
