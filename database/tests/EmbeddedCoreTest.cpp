// The database core against a real embedded database built from db/*.sql.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/UDatabaseCore.h"
#include "database/tests/DbTestSupport.h"

namespace {

constexpr const char* kPrefix = "Database Core :: ";
// The core heads its last error line with these words whatever the cause was, so the tests for
// other failures expect them too.
constexpr const char* kFinalFailure = "Database Core :: Prechod_Query :: Lock Conflict :: ";

using Where = TestDatabase::Where;
using Content = TestDatabase::Content;

// compare clips the range to the length of text, so a text shorter than head gives false instead
// of an exception.
bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Joined log for assertion messages, so that a failed check shows what the core reported.
std::string AllLines(const LogRecorder& log) {
    std::string all;
    for (const LogLine& line : log.lines) all += line.text + "\n";
    return all;
}

// A connected core whose log lines are recorded; the connect line is dropped.
struct ConnectedCore {
    // The sink is set before the core is switched on, because the reason for a failed connect
    // arrives only as a log line. The lines are cleared afterwards, so a test can demand an empty
    // log after successful calls.
    ConnectedCore(const TestDatabase& db, std::int32_t budget, const std::string& charSet = "UTF8")
        : params(db.Params(charSet)), core(params, budget) {
        core.SetOnLog(log.Sink());
        core.SetDBactive(true);
        EXPECT_TRUE(core.DBactive()) << (log.lines.empty() ? "" : log.lines[0].text);
        log.lines.clear();
    }

    // The order of these members matters. core is built from params, and it logs a disconnect line
    // while it is destroyed, so log is declared before it and outlives it.
    tFDbConnectionsParams params;
    LogRecorder log;
    TDBcore core;
};

// One passage: id, cmd and data go into the message record, and the four expected values are read
// back from the same record after the call.
struct PassageCase {
    const char* name;
    std::int32_t id;
    const char* cmd;
    const char* data;
    std::int32_t expectedId;
    const char* expectedCmd;
    const char* expectedData;
    const char* expectedStav;
};

// The cases share one database and run in order, because the checks after the loop count what all
// of them left behind. Adding, removing or moving a case changes those numbers.
TEST(DbEmbeddedCore, PassageAnswersAsTheSampleDatabaseDecides) {
    TestDatabase db(Where::Embedded, Content::SampleData);
    ConnectedCore c(db, 5);

    const PassageCase cases[] = {
        {"arrival", 1, "PR", "Jan Novák", 1, "OK", "Příchod: Jan Novák", "Příchod"},
        {"departure", 2, "OD", "Eva Malá", 2, "OK", "Odchod: Eva Malá", "Odchod"},
        {"other command echoes", 1000, "XY", "Příchod", 1000, "OK", "Příchod", "Online"},
        {"unknown device", 99, "PR", "x", 99, "ER", "Neznámé zařízení 99", "Neznámé zařízení"},
        {"out of service", 19, "PR", "x", 19, "ER", "Zařízení je odstaveno", "Odstaveno"},
        {"disconnection", 1, "SD", "", 1, "", "", "Odpojeno"},
        {"information, no row", 1, "IN", "baterie 80 %", -1, "", "", "unchanged"},
        {"identifier -1, no row", -1, "", "", -1, "", "", "unchanged"},
        {"identifier 0, no row", 0, "PR", "x", -1, "", "", "unchanged"},
    };
    for (const PassageCase& pc : cases) {
        SCOPED_TRACE(pc.name);
        // The state starts as "unchanged" to tell an answer without a row from an answer with an
        // empty state. Without a row the core sets the identifier to -1 and empties cmd and data,
        // but leaves the state alone.
        TMsgData msg{pc.id, pc.cmd, pc.data, "unchanged"};
        ASSERT_TRUE(c.core.Prechod_Query(msg));
        EXPECT_EQ(msg.IdDevice, pc.expectedId);
        EXPECT_EQ(msg.cmd, pc.expectedCmd);
        EXPECT_EQ(msg.data, pc.expectedData);
        EXPECT_EQ(msg.ReturningStav, pc.expectedStav);
    }
    // Refused passages, such as the unknown device 99, are ordinary answers and not errors, so
    // they leave no log line either.
    EXPECT_TRUE(c.log.lines.empty());

    // Every passage of a device id above 0 is journaled; known devices record their state.
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM system_prechody"), "7");
    // Device 1 passes three times, with PR, SD and IN. The IN passage returns no row, yet it is
    // counted and leaves the state Online, which replaces the Odpojeno set by SD.
    EXPECT_EQ(db.Scalar("SELECT stav || '/' || pocet_prechodu FROM system_zarizeni "
                        "WHERE device_id = 1"),
              "Online/3");
    // The journal keeps the state of each passage, so the Odpojeno that the device row has since
    // lost can still be found here.
    EXPECT_EQ(db.Scalar("SELECT cmd || '/' || stav FROM system_prechody WHERE device_id = 1 "
                        "AND cmd = 'SD'"),
              "SD/Odpojeno");
}

TEST(DbEmbeddedCore, Utf8TextSurvivesTheConnectionCharset) {
    TestDatabase db(Where::Embedded, Content::SampleData);
    // Texts travel as UTF-8 whatever the connection charset; a single-byte charset still
    // has to hold every character on its way into the procedure's parameters.
    const struct {
        // The two single-byte charsets get a text of Czech letters only: neither has the check
        // mark, and ISO8859_2 also lacks the euro sign and the dash.
        const char* charSet;
        const char* text;
    } cases[] = {
        {"UTF8", "Příchod – 5 € ✓"},
        {"NONE", "Příchod – 5 € ✓"},
        {"", "Příchod – 5 € ✓"},
        {"WIN1250", "Příchod Žluťoučký kůň"},
        {"ISO8859_2", "Příchod Žluťoučký kůň"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.charSet);
        // Each charset gets a core of its own on the same database, since the charset is fixed
        // when the connection is made.
        ConnectedCore c(db, 5, tc.charSet);
        TMsgData msg{7, "PR", tc.text, ""};
        EXPECT_TRUE(c.core.Prechod_Query(msg)) << AllLines(c.log);
        // The comparison is byte for byte against the UTF-8 literal, so a text converted twice or
        // not converted back would fail here.
        EXPECT_EQ(msg.data, std::string("Příchod: ") + tc.text);
        EXPECT_EQ(msg.ReturningStav, "Příchod");
    }
}

// One course of a lock conflict: how many retries the core may make, when the other writer gives
// way, and what the call then returns and logs.
struct LockCase {
    const char* name;
    std::int32_t budget;
    int releaseAfterRetryLines;  // 0: the writer never lets go
    bool result;
    // The counts left in the retry lines, in order. Budget 5 starts at 4 because the count is
    // lowered before the line is written. A writer that never lets go gives 4, 3, 2, 1, 0, which
    // is six attempts with the first one.
    std::vector<int> retryCounts;
};

struct WriterKind {
    const char* name;
    ConflictingWriter::Kind kind;
    const char* firebirdText;  // how Firebird words the conflict
};

// Runs each course against both kinds of conflict, which Firebird words differently. Every
// combination gets a fresh database, because the checks at the end rely on an empty journal and on
// an untouched device row.
TEST(DbEmbeddedCore, LockConflictIsRetriedWithinTheBudget) {
    const LockCase cases[] = {
        {"released during the third attempt", 5, 2, true, {4, 3}},
        {"never released", 5, 0, false, {4, 3, 2, 1, 0}},
        {"no budget", 0, 0, false, {}},
    };
    const WriterKind writers[] = {
        {"row updated by another transaction", ConflictingWriter::Kind::RowUpdate,
         "update conflicts with concurrent update"},
        {"table reserved by another transaction", ConflictingWriter::Kind::TableReservation,
         "lock conflict on no wait transaction"},
    };
    for (const WriterKind& writer : writers) {
        for (const LockCase& lc : cases) {
            SCOPED_TRACE(std::string(writer.name) + ", " + lc.name);
            TestDatabase db(Where::Embedded, Content::SampleData);
            ConnectedCore c(db, lc.budget);
            // The core is already connected when the writer takes its lock, so the connect itself
            // cannot meet the conflict. db is declared first and destroyed last, when both
            // attachments are gone and the drop can succeed.
            ConflictingWriter other(db, writer.kind, 1);
            int retryLines = 0;
            c.log.onLine = [&](const LogLine& line) {
                // Each green line here announces a retry after a failed attempt. With a release
                // value of 2 the writer commits inside the second line's callback, so the third
                // attempt goes through. The count is raised before it is compared, so 0 never
                // matches.
                if (line.color == kDbLogGreen && ++retryLines == lc.releaseAfterRetryLines) {
                    other.Release();
                }
            };

            TMsgData msg{1, "PR", "Jan Novák", ""};
            EXPECT_EQ(c.core.Prechod_Query(msg), lc.result) << AllLines(c.log);

            const std::vector<std::string> green = c.log.Texts(kDbLogGreen);
            // This must be fatal, because the loop below uses the same index for both vectors.
            ASSERT_EQ(green.size(), lc.retryCounts.size()) << AllLines(c.log);
            for (std::size_t i = 0; i < green.size(); ++i) {
                EXPECT_TRUE(StartsWith(
                    green[i], std::string(kPrefix) +
                                  "Prechod_Query :: Repeat Lock Conflict :: WriteAtempCount=" +
                                  std::to_string(lc.retryCounts[i]) + " :: Exception: "))
                    << green[i];
                EXPECT_TRUE(Contains(green[i], writer.firebirdText)) << green[i];
            }

            const std::vector<std::string> red = c.log.Texts(kDbLogRed);
            if (lc.result) {
                EXPECT_TRUE(red.empty());
                EXPECT_EQ(msg.cmd, "OK");
                EXPECT_EQ(msg.data, "Příchod: Jan Novák");
                // Read through another attachment, so the passage must have been committed. In the
                // row update case the writer's own commit had set Servis, and finding Příchod
                // shows that the retry wrote after it.
                EXPECT_EQ(db.Scalar("SELECT stav FROM system_zarizeni WHERE device_id = 1"),
                          "Příchod");
            } else {
                ASSERT_EQ(red.size(), 1u);
                // With budget 0 this is the sole line, because the first attempt is also the last.
                EXPECT_TRUE(StartsWith(red[0], std::string(kFinalFailure) +
                                                   "WriteAtemptCount=0 :: SQL: SELECT * FROM "
                                                   "f_prechod(?, ?, ?) :: Exception: "))
                    << red[0];
                EXPECT_TRUE(Contains(red[0], writer.firebirdText)) << red[0];
                other.Release();
                // Nothing of the failed call stays behind.
                EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM system_prechody"), "0");
            }
            // Green and red lines together make up the whole log, so a line in another colour
            // fails the test.
            EXPECT_EQ(c.log.lines.size(), green.size() + red.size());
        }
    }
}

// f_prechod variants that fail for other reasons; each counts its executions in an
// autonomous transaction, which the caller's rollback does not undo.
constexpr const char* kCountingTable = R"(
CREATE TABLE test_executions (n INTEGER NOT NULL);
INSERT INTO test_executions (n) VALUES (0);
CREATE EXCEPTION e_prechod_failed 'Prechod failed on purpose';
)";

// A procedure that counts its runs and then fails with raise, an EXCEPTION statement.
std::string RaisingPrechod(const std::string& raise) {
    // raise comes without its semicolon, which the text after it supplies. The autonomous block
    // has committed the count before raise runs. SUSPEND is never reached, so the caller gets no
    // row.
    return R"(
SET TERM ^ ;
CREATE OR ALTER PROCEDURE f_prechod (id INTEGER, in_cmd VARCHAR(2), in_data VARCHAR(8000))
RETURNS (cmd VARCHAR(2), data VARCHAR(8100), stav VARCHAR(50))
AS
BEGIN
    IN AUTONOMOUS TRANSACTION DO
        UPDATE test_executions SET n = n + 1;
    )" + raise +
           R"(;
    SUSPEND;
END^
SET TERM ; ^
)";
}
// The procedure names e_prechod_failed, which kCountingTable creates, so that script has to run
// first in the same database.
const std::string kRaisingPrechod = RaisingPrechod("EXCEPTION e_prechod_failed");
// Words are no lock conflict: only Firebird's error codes say that one is.
const std::string kConflictWordingPrechod = RaisingPrechod(
    "EXCEPTION e_prechod_failed 'LOCK CONFLICT, update conflicts with concurrent update'");

// Delivers a proper row that lacks the stav column. The core takes cmd and data before it fails on
// the third column, so the record ends up with cmd OK although the call returns false.
constexpr const char* kTwoColumnPrechod = R"(
SET TERM ^ ;
CREATE OR ALTER PROCEDURE f_prechod (id INTEGER, in_cmd VARCHAR(2), in_data VARCHAR(8000))
RETURNS (cmd VARCHAR(2), data VARCHAR(8100))
AS
BEGIN
    IN AUTONOMOUS TRANSACTION DO
        UPDATE test_executions SET n = n + 1;
    cmd = 'OK';
    data = 'two columns only';
    SUSPEND;
END^
SET TERM ; ^
)";

// A failure that is no lock conflict, with the number of times the procedure should have run and
// what should be left in the record.
struct FailureCase {
    const char* name;
    std::string procedure;
    std::int32_t budget;
    // Text and not a number, because it is compared with what Scalar returns. A budget of 5 gives
    // 6 runs, the first attempt and five retries; a budget of 0 gives 1.
    const char* executions;
    const char* messagePart;
    const char* cmdAfter;
};

// Retries happen here as they do for lock conflicts, but no green line announces them. The run
// counter in the database is therefore the evidence that they took place.
TEST(DbEmbeddedCore, OtherFailuresAreRetriedSilentlyThenReported) {
    const FailureCase cases[] = {
        {"procedure raises", kRaisingPrechod, 5, "6", "Prechod failed on purpose", "PR"},
        {"fewer than three columns", kTwoColumnPrechod, 5, "6", "out of range", "OK"},
        {"procedure raises, no budget", kRaisingPrechod, 0, "1", "Prechod failed on purpose", "PR"},
        {"procedure words its failure as a conflict", kConflictWordingPrechod, 5, "6",
         "LOCK CONFLICT, update conflicts", "PR"},
    };
    for (const FailureCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        TestDatabase db(Where::Embedded, Content::SchemaOnly);
        // Table, exception and procedure go in as one script, in this order, before the core
        // connects.
        db.Run(std::string(kCountingTable) + fc.procedure);
        ConnectedCore c(db, fc.budget);

        TMsgData msg{1, "PR", "x", "before"};
        EXPECT_FALSE(c.core.Prechod_Query(msg));

        EXPECT_EQ(db.Scalar("SELECT n FROM test_executions"), fc.executions);
        EXPECT_TRUE(c.log.Texts(kDbLogGreen).empty());
        const std::vector<std::string> red = c.log.Texts(kDbLogRed);
        ASSERT_EQ(red.size(), 1u);
        EXPECT_TRUE(StartsWith(red[0], std::string(kFinalFailure) + "WriteAtemptCount=0 :: SQL: "))
            << red[0];
        EXPECT_TRUE(Contains(red[0], fc.messagePart)) << red[0];
        // The record is as the last attempt left it.
        EXPECT_EQ(msg.cmd, fc.cmdAfter);
        // The state is the last column to be read, and no case gets that far, so the old value
        // stays even where cmd was already replaced.
        EXPECT_EQ(msg.ReturningStav, "before");
    }
}

// Each block builds its own core and recorder on one shared database, so the line counts start
// from zero in every block.
TEST(DbEmbeddedCore, ConnectAndDisconnectLogTheirOutcome) {
    TestDatabase db(Where::Embedded, Content::SchemaOnly);

    {
        SCOPED_TRACE("never connected");
        tFDbConnectionsParams params = db.Params();
        LogRecorder log;
        TDBcore core(params, 5);
        core.SetOnLog(log.Sink());
        // Switching off a core that never connected is no error: it logs the same OK line as a
        // real disconnect.
        core.SetDBactive(false);
        EXPECT_FALSE(core.DBactive());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].text, "Database Core :: DisconnectFromDatabase :: OK");
        EXPECT_EQ(log.lines[0].color, kDbLogGreen);
    }
    {
        SCOPED_TRACE("connect, disconnect, destroy");
        tFDbConnectionsParams params = db.Params();
        LogRecorder log;
        // Held by pointer so that the core can be destroyed while log is still there to receive
        // its last line.
        auto core = std::make_unique<TDBcore>(params, 5);
        core->SetOnLog(log.Sink());
        core->SetDBactive(true);
        EXPECT_TRUE(core->DBactive());
        core->SetDBactive(false);
        EXPECT_FALSE(core->DBactive());
        core->SetDBactive(true);
        core.reset();  // disconnects first
        // Two connects and two disconnects. The fourth line comes from the destructor, as nothing
        // else switched the core off the second time.
        ASSERT_EQ(log.lines.size(), 4u);
        EXPECT_EQ(log.lines[0].text, "Database Core :: Connect To Database :: OK");
        EXPECT_EQ(log.lines[1].text, "Database Core :: DisconnectFromDatabase :: OK");
        EXPECT_EQ(log.lines[2].text, "Database Core :: Connect To Database :: OK");
        EXPECT_EQ(log.lines[3].text, "Database Core :: DisconnectFromDatabase :: OK");
        for (const LogLine& line : log.lines) EXPECT_EQ(line.color, kDbLogGreen);
        EXPECT_NE(log.lastSender, nullptr);
    }
    {
        SCOPED_TRACE("bad path");
        tFDbConnectionsParams params = db.Params();
        // A file name that does not exist makes the attach fail with an I/O error. The made-up
        // password gives the checks below a distinctive text to search for in the log line.
        params.DatabasePath = db.Params().DatabasePath + ".missing";
        params.DbPassword = "Tajne-Heslo-4711";
        LogRecorder log;
        TDBcore core(params, 5);
        core.SetOnLog(log.Sink());
        core.SetDBactive(true);
        EXPECT_FALSE(core.DBactive());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].color, kDbLogRed);
        EXPECT_TRUE(StartsWith(log.lines[0].text,
                               "Database Core :: Connect To Database :: Exception: I/O error"))
            << log.lines[0].text;
        EXPECT_FALSE(Contains(log.lines[0].text, params.DbPassword));
        EXPECT_FALSE(Contains(log.lines[0].text, params.DbUserName));

        // Switched on, the core tries to attach at each call and each retry, like after a
        // lost attachment; while the database is missing every attempt fails.
        EXPECT_TRUE(core.Activated());
        TMsgData msg{1, "PR", "x", ""};
        EXPECT_FALSE(core.Prechod_Query(msg));
        std::vector<std::unique_ptr<TMsgDataClass>> events;
        EXPECT_FALSE(core.PlanUdalosti_Query(1, events));
        const auto red = log.Texts(kDbLogRed);
        // One line for the failed connect and one for each of the two calls. The retries of
        // Prechod_Query add none, because a missing file is no lock conflict.
        ASSERT_EQ(red.size(), 3u);
        EXPECT_TRUE(StartsWith(red[1],
                               "Database Core :: Prechod_Query :: Lock Conflict :: "
                               "WriteAtemptCount=0 :: "))
            << red[1];
        EXPECT_TRUE(Contains(red[1], "I/O error")) << red[1];
        EXPECT_TRUE(StartsWith(red[2], "Database Core :: PlanUdalosti_Query :: Exception: "));
        EXPECT_FALSE(core.DBactive());

        // Switched off, it no longer tries.
        core.SetDBactive(false);
        EXPECT_FALSE(core.Activated());
        EXPECT_FALSE(core.Prechod_Query(msg));
        // The message changes from the I/O error to this text, which shows that the call was
        // refused before an attach was tried.
        EXPECT_TRUE(Contains(log.Texts(kDbLogRed).back(), "Database is not connected"));
    }
}

// Covers a database that is absent when the core is switched on and present by the time of the
// first call.
TEST(DbEmbeddedCore, AFirstAttachThatFailedIsMadeAtTheNextCall) {
    TestDatabase db(Where::Embedded, Content::SampleData);
    tFDbConnectionsParams params = db.Params();
    const std::string real = params.DatabasePath;
    const std::string away = real + ".away";
    // Renaming makes the database unreachable and keeps its content, so the sample data is there
    // again once the name is restored. It is done while no attachment has the file open.
    ASSERT_EQ(std::rename(real.c_str(), away.c_str()), 0);
    LogRecorder log;
    TDBcore core(params, 5);
    core.SetOnLog(log.Sink());
    core.SetDBactive(true);  // the database is down
    EXPECT_FALSE(core.DBactive());
    ASSERT_EQ(std::rename(away.c_str(), real.c_str()), 0);  // and back

    TMsgData msg{1, "PR", "Jan Novák", ""};
    ASSERT_TRUE(core.Prechod_Query(msg)) << AllLines(log);
    EXPECT_EQ(msg.cmd, "OK");
    EXPECT_EQ(msg.data, "Příchod: Jan Novák");
    EXPECT_TRUE(core.DBactive());
    // The wording differs from the "Connect To Database" line of SetDBactive, so it shows that the
    // call itself made the attachment.
    EXPECT_EQ(log.Texts(kDbLogGreen).back(), "Database Core :: Reconnect To Database :: OK");
}

TEST(DbEmbeddedCore, PlannedEventsAreFetchedOnce) {
    TestDatabase db(Where::Embedded, Content::SampleData);
    ConnectedCore c(db, 5);

    std::vector<std::unique_ptr<TMsgDataClass>> events;
    // An entry from an earlier use must be gone after the call. With it left in place the size
    // below would be 3 and not 2.
    events.push_back(std::make_unique<TMsgDataClass>(1, "XX", "stale", "stale"));
    ASSERT_TRUE(c.core.PlanUdalosti_Query(3, events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->IdDevice, 3);
    EXPECT_EQ(events[0]->cmd, "ZP");
    EXPECT_EQ(events[0]->data, "Dobrý den, porada začíná v 10:00");
    EXPECT_EQ(events[0]->ReturningStav, "Naplánováno");
    EXPECT_EQ(events[1]->data, "Kancelář je od 15:00 zavřena");

    // Fetched events are not sent again; a device without events gets none.
    for (std::int32_t device : {3, 4}) {
        // Device 3 has just been served and device 4 has nothing planned. Both calls return true,
        // so an empty list counts as success.
        SCOPED_TRACE(device);
        ASSERT_TRUE(c.core.PlanUdalosti_Query(device, events));
        EXPECT_TRUE(events.empty());
    }
    // The view still holds one row, with 5 in its first column, so fetching for devices 3 and 4
    // did not use up every planned event.
    EXPECT_EQ(db.Column("SELECT * FROM view_system_udalosti"), std::vector<std::string>{"5"});
    EXPECT_TRUE(c.log.lines.empty());
}

// The procedure hands out one row through SUSPEND and raises when the next one is asked for. The
// call must report the failure and still leave the first event in the caller's list.
TEST(DbEmbeddedCore, PlannedEventFailureKeepsTheEventsReadSoFar) {
    TestDatabase db(Where::Embedded, Content::SchemaOnly);
    db.Run(R"(
CREATE EXCEPTION e_events_failed 'Planned events failed on purpose';
SET TERM ^ ;
CREATE OR ALTER PROCEDURE f_planovane_udalosti (id INTEGER)
RETURNS (cmd VARCHAR(2), data VARCHAR(1000), stav VARCHAR(50))
AS
BEGIN
    cmd = 'ZP';
    data = 'první';
    stav = 'Naplánováno';
    SUSPEND;
    EXCEPTION e_events_failed;
END^
SET TERM ; ^
)");
    // Connects only after the procedure has been replaced, so the core meets the failing variant
    // from its first call.
    ConnectedCore c(db, 5);
    std::vector<std::unique_ptr<TMsgDataClass>> events;
    EXPECT_FALSE(c.core.PlanUdalosti_Query(8, events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->data, "první");
    ASSERT_EQ(c.log.lines.size(), 1u);
    EXPECT_EQ(c.log.lines[0].color, kDbLogRed);
    EXPECT_TRUE(
        StartsWith(c.log.lines[0].text, "Database Core :: PlanUdalosti_Query :: Exception: "));
    EXPECT_TRUE(Contains(c.log.lines[0].text, "Planned events failed on purpose"));
}

// Both kinds of call are made first, since a transaction or statement left open by either of them
// would show up in the monitoring tables.
TEST(DbEmbeddedCore, IdleCoreHoldsNoTransactionOrStatement) {
    TestDatabase db(Where::Embedded, Content::SampleData);
    ConnectedCore c(db, 5);
    TMsgData msg{1, "PR", "x", ""};
    ASSERT_TRUE(c.core.Prechod_Query(msg));
    std::vector<std::unique_ptr<TMsgDataClass>> events;
    ASSERT_TRUE(c.core.PlanUdalosti_Query(3, events));

    // Seen from another attachment: the core's attachment exists, with nothing open in it.
    const std::string coreAttachment =
        "(SELECT a.MON$ATTACHMENT_ID FROM MON$ATTACHMENTS a "
        "WHERE a.MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND a.MON$SYSTEM_FLAG = 0)";
    // This check gives the next two their meaning. If the subquery found no attachment, the counts
    // below would be 0 whatever the core held open. It leaves out the reading attachment itself
    // and the engine's system attachments.
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID IN " +
                        coreAttachment),
              "1");
    // Each Scalar call starts a new transaction and so gets a fresh monitoring snapshot. A
    // statement that is merely kept prepared would be counted too.
    for (const char* table : {"MON$TRANSACTIONS", "MON$STATEMENTS"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(db.Scalar(std::string("SELECT COUNT(*) FROM ") + table +
                            " WHERE MON$ATTACHMENT_ID IN " + coreAttachment),
                  "0");
    }
}

}  // namespace

namespace {

// A stop that cuts every database call at its deadline meets cores in the middle of their
// detach, as in a storm of terminals leaving while the program ends: a cut must never reach
// an attachment that its detach has just freed (the sanitizer suites catch it if it does).
TEST(DbEmbeddedCore, TheStopsCutNeverReachesAnAttachmentItsDetachFreed) {
    // Each round detaches 48 cores from four threads while this thread calls AbortAll. The outcome
    // depends on timing, which is why the whole scene is repeated six times.
    TestDatabase db(Where::Embedded, Content::SchemaOnly);
    const tFDbConnectionsParams params = db.Params();
    constexpr int kRounds = 6, kThreads = 4, kCores = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Declared before the cores, which are given its address, so it is destroyed after them.
        TDbWatchdog watchdog(std::chrono::milliseconds(1));
        std::vector<std::unique_ptr<TDBcore>> cores;
        for (int i = 0; i < kThreads * kCores; ++i) {
            cores.push_back(std::make_unique<TDBcore>(params, 5));
            // The watchdog is handed over before the core is switched on, so it is already known
            // when the attachment is made.
            cores.back()->SetShared({nullptr, nullptr, &watchdog, nullptr, nullptr});
            cores.back()->SetDBactive(true);
            // A fatal failure may leave the test here because no thread has been started yet; a
            // joinable std::thread would end the program when destroyed.
            ASSERT_TRUE(cores.back()->DBactive());
        }
        std::atomic<int> detached{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kCores; ++i) {
                    // Thread t owns the cores from t * kCores up to the next multiple, so thread 1
                    // takes 12 to 23. No core is touched by two threads.
                    cores[std::size_t(t * kCores + i)]->SetDBactive(false);
                    ++detached;
                }
            });
        // The cut comes while the detaches go on, a little later each round.
        while (detached.load() < round * 2) std::this_thread::yield();
        // Round 0 starts cutting at once, round 5 after ten of the 48 detaches. The fifty calls in
        // a row spread the cuts over detaches at different stages.
        for (int i = 0; i < 50; ++i) watchdog.AbortAll();
        // All detaches must have finished before the cores are read below and before the vector
        // destroys them.
        for (auto& th : threads) th.join();
        // A detach that was cut short must still leave its core marked as not connected.
        for (const auto& core : cores) EXPECT_FALSE(core->DBactive());
    }
}

}  // namespace
