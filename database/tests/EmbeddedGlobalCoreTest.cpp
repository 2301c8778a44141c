// The global core: the device catalogue and the list of devices with planned events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/UDatabaseCore.h"
#include "database/tests/DbTestSupport.h"

namespace {

using Where = TestDatabase::Where;
using Content = TestDatabase::Content;
using Strings = std::vector<std::string>;

// Column numbers handed to the core before a load. Each counts from 0 among the sub-items, so
// position 3 is subItems[3]; the caption stands before them and has no position here.
struct Positions {
    std::uint16_t id, pripojit, odstaveno, type, connected;
};

// The data module's positions, and the server component's (all left at 0).
constexpr Positions kDataModule{0, 1, 2, 3, 4};
// With all five positions equal, sub-item 0 matches every field at once. The id wins it, and the
// remaining sub-items match nothing and get "-".
constexpr Positions kAllZero{0, 0, 0, 0, 0};

// One layout of the list. The column count includes the caption, so firstRow holds columns - 1
// entries: nine columns give eight sub-items, one column gives none.
struct CatalogueCase {
    const char* name;
    Positions positions;
    int columns;
    Strings firstRow;  // sub-items of device 1
};

TEST(DbEmbeddedGlobalCore, CatalogueFillsEveryColumnByPosition) {
    TestDatabase db(Where::Embedded, Content::SampleData);
    const tFDbConnectionsParams params = db.Params();
    LogRecorder log;
    TDBGlobalCore core(params, 5);
    core.SetOnLog(log.Sink());
    core.SetDBactive(true);
    // Activation may log lines of its own. They are dropped here so that the check at the end
    // covers only the loads.
    log.lines.clear();

    // A sub-item without a field of its own becomes "-", and a field whose position lies beyond
    // the last column is left out. With 3 columns only positions 0 and 1 fit; with 12 columns
    // sub-items 5 to 10 are all "-".
    const CatalogueCase cases[] = {
        {"the window's nine columns",
         kDataModule,
         9,
         {"1", "1", "0", "Docházkový terminál", "0", "-", "-", "-"}},
        {"fewer columns", kDataModule, 3, {"1", "1"}},
        {"more columns",
         kDataModule,
         12,
         {"1", "1", "0", "Docházkový terminál", "0", "-", "-", "-", "-", "-", "-"}},
        {"equal positions: the first test wins", kAllZero, 5, {"1", "-", "-", "-"}},
        {"caption only", kDataModule, 1, {}},
    };
    for (const CatalogueCase& cc : cases) {
        SCOPED_TRACE(cc.name);
        // The positions are members of the core, which all cases share, so each case has to set
        // all five or it would run with those of the case before.
        core.posID = cc.positions.id;
        core.posPripojit = cc.positions.pripojit;
        core.posOdstaveno = cc.positions.odstaveno;
        core.posType = cc.positions.type;
        core.posConnected = cc.positions.connected;
        VectorDeviceList list(cc.columns);
        // This row must be gone after the load. If the list were only appended to, it would hold
        // 6020 rows and row 0 would be this one.
        list.rows.push_back({"left over", {}});

        ASSERT_TRUE(core.Peripheral_Load(list));

        // Devices 1..19 and 1000..6999; device 20's type is missing from the catalogue.
        ASSERT_EQ(list.rows.size(), 19u + 6000u);
        EXPECT_EQ(list.rows[0].caption, "Vrátnice – hlavní vchod");
        EXPECT_EQ(list.rows[0].subItems, cc.firstRow);
        EXPECT_EQ(list.rows[18].caption, "Starý terminál");
        EXPECT_EQ(list.rows[19].caption, "Terminál 1000");
        EXPECT_EQ(list.rows.back().caption, "Terminál 6999");
        // ASSERT stops at the first bad row; EXPECT could print the same failure 6019 times.
        for (const auto& row : list.rows) {
            ASSERT_EQ(row.subItems.size(), static_cast<std::size_t>(cc.columns - 1));
        }
    }
    // Set again so that the checks below do not depend on which case stands last in the table.
    core.posID = kDataModule.id;
    core.posPripojit = kDataModule.pripojit;
    core.posOdstaveno = kDataModule.odstaveno;
    core.posType = kDataModule.type;
    core.posConnected = kDataModule.connected;
    VectorDeviceList list(9);
    ASSERT_TRUE(core.Peripheral_Load(list));
    // Devices 1 to 19 lie at index id - 1, so row 17 is device 18. Device 1000 follows at index
    // 19, which puts 1002 at index 21.
    EXPECT_EQ(list.rows[17].subItems[1], "0");             // device 18 is not to be connected
    EXPECT_EQ(list.rows[18].subItems[2], "1");             // device 19 is out of service
    EXPECT_EQ(list.rows[21].subItems[3], "Čtečka karet");  // 1002 % 3 + 1 = 1

    // A list that refuses its third row: the two rows before it stay.
    VectorDeviceList refusing(9, 3);
    EXPECT_FALSE(core.Peripheral_Load(refusing));
    ASSERT_EQ(refusing.rows.size(), 2u);
    EXPECT_EQ(refusing.rows[1].subItems[0], "2");
    // The core stays usable.
    EXPECT_TRUE(core.Peripheral_Load(list));
    // Covers the refused load too: it shows in the return value and leaves no line in this log.
    EXPECT_TRUE(log.lines.empty());
}

TEST(DbEmbeddedGlobalCore, EmptyDatabaseGivesEmptyLists) {
    TestDatabase db(Where::Embedded, Content::SchemaOnly);
    const tFDbConnectionsParams params = db.Params();
    TDBGlobalCore core(params, 5);
    core.SetDBactive(true);

    VectorDeviceList list(9);
    // True means that the reading succeeded, not that something was found. An empty catalogue
    // still clears the list.
    list.rows.push_back({"left over", {}});
    EXPECT_TRUE(core.Peripheral_Load(list));
    EXPECT_TRUE(list.rows.empty());

    // Unlike the device list above, this one belongs to the caller: results are added behind what
    // it already holds, so "kept" survives.
    Strings devices{"kept"};
    EXPECT_TRUE(core.CheckPlanUdalosti(devices));
    EXPECT_EQ(devices, Strings{"kept"});
}

TEST(DbEmbeddedGlobalCore, DevicesWithPlannedEventsAreAppended) {
    TestDatabase db(Where::Embedded, Content::SampleData);
    const tFDbConnectionsParams params = db.Params();
    LogRecorder log;
    TDBGlobalCore core(params, 5);
    core.SetOnLog(log.Sink());
    core.SetDBactive(true);
    log.lines.clear();

    // The sample data alone yields devices 3 and 5. This event is added after the core was
    // activated, so the call must see the present state of the table.
    db.Run(
        "INSERT INTO system_planovane_udalosti (device_id, cmd, data) VALUES (1000, 'ZP', 'x');");
    Strings devices{"earlier"};
    ASSERT_TRUE(core.CheckPlanUdalosti(devices));
    EXPECT_EQ(devices, (Strings{"earlier", "3", "5", "1000"}));

    // Once a device's events are fetched it leaves the view.
    std::vector<std::unique_ptr<TMsgDataClass>> events;
    ASSERT_TRUE(core.PlanUdalosti_Query(3, events));
    // The call appends, so without clearing, the devices of the first call would still be in
    // front.
    devices.clear();
    ASSERT_TRUE(core.CheckPlanUdalosti(devices));
    EXPECT_EQ(devices, (Strings{"5", "1000"}));

    EXPECT_TRUE(log.lines.empty());
}

// The view converts its rows as they are fetched: '7' and '8' are delivered before 'x' raises the
// error. The caller gets false and still keeps the two devices already appended.
TEST(DbEmbeddedGlobalCore, FailingViewKeepsTheDevicesReadSoFar) {
    TestDatabase db(Where::Embedded, Content::SchemaOnly);
    // The third row cannot be converted to an identifier.
    db.Run(R"(
CREATE TABLE test_ids (t VARCHAR(10));
INSERT INTO test_ids (t) VALUES ('7');
INSERT INTO test_ids (t) VALUES ('8');
INSERT INTO test_ids (t) VALUES ('x');
DROP VIEW view_system_udalosti;
CREATE VIEW view_system_udalosti (device_id) AS SELECT CAST(t AS INTEGER) FROM test_ids;
)");
    const tFDbConnectionsParams params = db.Params();
    LogRecorder log;
    TDBGlobalCore core(params, 5);
    core.SetOnLog(log.Sink());
    core.SetDBactive(true);
    log.lines.clear();

    Strings devices{"earlier"};
    EXPECT_FALSE(core.CheckPlanUdalosti(devices));
    EXPECT_EQ(devices, (Strings{"earlier", "7", "8"}));
    EXPECT_TRUE(log.lines.empty());
}

TEST(DbEmbeddedGlobalCore, AnOutageIsReportedOnceAndSoIsTheRecovery) {
    TestDatabase db(Where::Embedded, Content::SampleData);
    const tFDbConnectionsParams params = db.Params();
    LogRecorder log;
    // Outages go to a recorder of their own, which lets the test tell them apart from the lines of
    // the core's log.
    LogRecorder outages;
    TDBGlobalCore core(params, 5);
    core.SetOnLog(log.Sink());
    core.OnOutage = outages.Sink();
    core.SetDBactive(true);
    log.lines.clear();

    // Each operation is followed on its own: one failing does not mark the other.
    const std::string breakView =
        "ALTER VIEW view_system_udalosti (device_id) AS SELECT CAST('x' AS INTEGER) "
        "FROM rdb$database;";
    // Selects the devices that have an event not yet fetched, each once, so that the check
    // succeeds again.
    const std::string mendView =
        "ALTER VIEW view_system_udalosti (device_id) AS SELECT u.device_id "
        "FROM system_planovane_udalosti u WHERE u.fetched_at IS NULL GROUP BY u.device_id;";
    Strings devices;
    VectorDeviceList list(9);
    // A success with no failure before it reports nothing; only a change of state gives a line.
    ASSERT_TRUE(core.CheckPlanUdalosti(devices));
    // rdb$database holds exactly one row, so the broken view fails at its first fetch.
    db.Run(breakView);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(core.CheckPlanUdalosti(devices));
    // This success falls in the middle of the other operation's outage. It must neither end that
    // outage nor add a line.
    ASSERT_TRUE(core.Peripheral_Load(list));
    db.Run(mendView);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(core.CheckPlanUdalosti(devices));
    for (int i = 0; i < 2; ++i) {
        // A limit of 1 refuses the very first row, which makes the load fail while the database
        // itself works.
        VectorDeviceList refusing(9, 1);
        EXPECT_FALSE(core.Peripheral_Load(refusing));
    }
    EXPECT_TRUE(core.Peripheral_Load(list));

    // Three failed checks, two good ones, two refused loads and one good load give one line per
    // change: 4, not 8.
    ASSERT_EQ(outages.lines.size(), 4u);
    // rfind with position 0 tests for a prefix; the exception's text after it is left open.
    EXPECT_EQ(outages.lines[0].text.rfind("CheckPlanUdalosti :: Exception: ", 0), 0u)
        << outages.lines[0].text;
    EXPECT_EQ(outages.lines[0].color, kDbLogRed);
    EXPECT_EQ(outages.lines[1].text, "CheckPlanUdalosti :: OK");
    EXPECT_EQ(outages.lines[1].color, kDbLogGreen);
    EXPECT_EQ(outages.lines[2].text.rfind("Peripheral_Load :: Exception: ", 0), 0u)
        << outages.lines[2].text;
    EXPECT_EQ(outages.lines[3].text, "Peripheral_Load :: OK");
    EXPECT_TRUE(log.lines.empty()) << "the core's own log sees none of it";
}

}  // namespace
