// Group commit against a real embedded database: passages that arrive together share one
// transaction, each under its own savepoint, and are answered only after its commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/PassageBatches.h"
#include "database/TDbPool.h"
#include "database/UDatabaseCore.h"
#include "database/tests/DbTestSupport.h"

namespace {

using Where = TestDatabase::Where;
using Content = TestDatabase::Content;

// Every passage journals the transaction it ran in and writes its device's row (which a
// ConflictingWriter can hold); "FAIL" makes the call fail after both, and a journaled
// "FAILCOMMIT" makes its transaction's commit fail.
constexpr const char* kBatchScript = R"(
ALTER TABLE system_prechody ADD tx BIGINT;
CREATE EXCEPTION batch_test_refused 'refused by the test';
SET TERM ^ ;
CREATE OR ALTER PROCEDURE f_prechod (id INTEGER, in_cmd VARCHAR(2), in_data VARCHAR(8000))
RETURNS (cmd VARCHAR(2), data VARCHAR(8100), stav VARCHAR(50))
AS
BEGIN
    INSERT INTO system_prechody (device_id, cmd, data, tx)
        VALUES (:id, :in_cmd, :in_data, CURRENT_TRANSACTION);
    UPDATE system_zarizeni SET stav = 'V provozu' WHERE device_id = :id;
    IF (in_data = 'FAIL') THEN EXCEPTION batch_test_refused;
    cmd = 'OK';
    data = in_data;
    stav = 'S';
    SUSPEND;
END^
CREATE TRIGGER batch_test_commit ON TRANSACTION COMMIT
AS
BEGIN
    IF (EXISTS (SELECT 1 FROM system_prechody
                WHERE tx = CURRENT_TRANSACTION AND data = 'FAILCOMMIT')) THEN
        EXCEPTION batch_test_refused;
END^
SET TERM ; ^
)";

struct BatchCase {
    const char* name;
    std::vector<std::string> data;  // one passage each, from devices 1, 2, ...
    int lockedDevice;               // held by another transaction for the whole batch; 0: none
    std::vector<TDbOutcome> outcomes;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << c.name;
}

// A database with the script above, a pool and batches, and cores that share them.
struct BatchRig {
    BatchRig(std::size_t attachments, std::optional<std::chrono::milliseconds> window, int cores,
             int lanes = 0)
        : pool(attachments), batches(window, 64, lanes) {
        db.Run(kBatchScript);
        shared.pool = &pool;
        shared.watchdog = &watchdog;
        shared.outage = &outage;
        shared.batches = &batches;
        for (int i = 0; i < cores; ++i) {
            core.push_back(std::make_unique<TDBcore>(params, 3));
            core.back()->SetShared(shared);
            core.back()->SetDBactive(true);
        }
    }
    // Core i's passage, from device i + 1.
    TDbOutcome Passage(int i, const std::string& cmd, const std::string& data,
                       const TPassageOptions& options = {}) {
        TMsgData msg{i + 1, cmd, data, ""};
        return core[std::size_t(i)]->Passage(msg, options);
    }
    std::string Count(const std::string& where) {
        return db.Scalar("SELECT COUNT(*) FROM system_prechody WHERE " + where);
    }

    TestDatabase db{Where::Embedded, Content::SampleData};
    const tFDbConnectionsParams params = db.Params();  // the cores keep a reference to it
    TDbPool pool;
    TDbWatchdog watchdog;
    TDbOutage outage;
    PassageBatches batches;
    TDbShared shared;
    std::vector<std::unique_ptr<TDBcore>> core;
};

class DbGroupCommit : public ::testing::TestWithParam<BatchCase> {};

constexpr auto kDone = TDbOutcome::Done;
constexpr auto kFailed = TDbOutcome::Failed;

TEST_P(DbGroupCommit, OneTransactionForTheBatchAndEachPassageUnderItsOwnSavepoint) {
    const BatchCase& c = GetParam();
    const std::size_t n = c.data.size();
    // Long enough that every passage below arrives within it, even under a sanitizer.
    BatchRig rig(1, std::chrono::milliseconds(1500), int(n));
    TestDatabase& db = rig.db;
    std::unique_ptr<ConflictingWriter> writer;
    if (c.lockedDevice)
        writer = std::make_unique<ConflictingWriter>(db, ConflictingWriter::Kind::RowUpdate,
                                                     c.lockedDevice);
    std::vector<LogRecorder> logs(n);
    for (std::size_t i = 0; i < n; ++i) rig.core[i]->SetOnLog(logs[i].Sink());
    std::vector<TDbOutcome> outcomes(n, kFailed);
    // Whether a passage's journal row could be read, by another attachment, the moment its
    // answer came: an answer before the commit would find nothing.
    std::vector<std::string> seenAtAnswer(n);
    std::barrier<> start{std::ptrdiff_t(n)};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            TMsgData msg{std::int32_t(i + 1), "PR", c.data[i], ""};
            start.arrive_and_wait();
            outcomes[i] = rig.core[i]->Passage(msg, {});
            seenAtAnswer[i] =
                db.Scalar("SELECT COUNT(*) FROM system_prechody WHERE data = '" + c.data[i] + "'");
            if (outcomes[i] == kDone) {
                EXPECT_EQ(msg.cmd, "OK");
            }
        });
    for (auto& t : threads) t.join();

    EXPECT_EQ(outcomes, c.outcomes);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(c.data[i]);
        const bool done = c.outcomes[i] == kDone;
        EXPECT_EQ(seenAtAnswer[i], done ? "1" : "0") << "journaled when answered";
        if (done) expected.push_back(c.data[i]);
    }
    std::vector<std::string> journaled =
        db.Column("SELECT data FROM system_prechody WHERE tx IS NOT NULL");
    std::sort(journaled.begin(), journaled.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(journaled, expected);
    EXPECT_EQ(db.Scalar("SELECT COUNT(DISTINCT tx) FROM system_prechody WHERE tx IS NOT NULL"),
              expected.empty() ? "0" : "1")
        << "one transaction for the whole batch";
    const auto stats = rig.batches.GetStats();
    EXPECT_EQ(stats.batches, 1u);
    EXPECT_EQ(stats.largest, n);
}

INSTANTIATE_TEST_SUITE_P(DbEmbedded, DbGroupCommit,
                         ::testing::Values(BatchCase{"EveryPassageCommitsInOne",
                                                     {"a", "b", "c", "d", "e", "f"},
                                                     0,
                                                     {kDone, kDone, kDone, kDone, kDone, kDone}},
                                           BatchCase{"AFailingPassageIsUndoneAlone",
                                                     {"a", "b", "FAIL", "d", "e"},
                                                     0,
                                                     {kDone, kDone, kFailed, kDone, kDone}},
                                           BatchCase{"ALockConflictFailsOnlyItsPassage",
                                                     {"a", "b", "c", "d"},
                                                     2,
                                                     {kDone, kFailed, kDone, kDone}},
                                           BatchCase{"AFailedCommitFailsTheWholeBatch",
                                                     {"a", "b", "FAILCOMMIT", "d"},
                                                     0,
                                                     {kFailed, kFailed, kFailed, kFailed}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The terminal whose passage opened a batch goes while the batch waits for an attachment:
// alone, it gives the wait up; with others in its batch, it leads on for them and leaves its
// own passage out, since nothing is journaled that its terminal could not be answered for.
TEST(DbEmbeddedGroupCommit, ALeaderWhoseTerminalHasGoneStillServesItsBatch) {
    BatchRig rig(1, std::chrono::milliseconds(1500), 4);
    std::atomic<bool> leaderGone{false};
    rig.core[0]->SetAbandoned([&] { return leaderGone.load(); });
    const auto passage = [&](int i, const std::string& data) { return rig.Passage(i, "PR", data); };

    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "alone" : "with others");
        leaderGone = false;
        // The only attachment is busy: the batch waits for it.
        TDbPool::Lease busy = rig.pool.Acquire(TDbGate::Work::Passage, {});
        ASSERT_TRUE(busy);
        const std::string tag = alone ? "alone-" : "others-";
        auto leader = std::async(std::launch::async, passage, 0, tag + "leader");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::future<TDbOutcome>> members;
        if (!alone)
            for (int i = 1; i < 4; ++i)
                members.push_back(
                    std::async(std::launch::async, passage, i, tag + std::to_string(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        leaderGone = true;
        if (alone) {
            EXPECT_EQ(leader.wait_for(std::chrono::seconds(5)), std::future_status::ready)
                << "a leader alone gives the wait up";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(leader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
                << "a leader with others waits on for them";
        }
        busy.Return();
        EXPECT_EQ(leader.get(), TDbOutcome::TerminalLeft) << "the terminal's leaving is the reason";
        for (auto& m : members) EXPECT_EQ(m.get(), kDone);
        EXPECT_EQ(rig.Count("data = '" + tag + "leader'"), "0");
        EXPECT_EQ(rig.Count("data STARTING WITH '" + tag + "'"), alone ? "0" : "3");
    }
}

// Without group commit a pool still lets closing passages share a commit: they batch among
// themselves while they wait for an attachment, and every other passage commits alone, as it
// did.
TEST(DbEmbeddedGroupCommit, WithoutGroupCommitOnlyClosingPassagesShareACommit) {
    constexpr int kClosing = 4;
    constexpr int kOthers = 2;
    BatchRig rig(1, std::nullopt, kClosing + kOthers);
    // The only attachment is busy, as in a crowd's departure: every passage queues for it.
    TDbPool::Lease busy = rig.pool.Acquire(TDbGate::Work::Passage, {});
    ASSERT_TRUE(busy);
    std::vector<std::future<TDbOutcome>> passages;
    for (int i = 0; i < kClosing + kOthers; ++i) {
        const bool closing = i < kClosing;
        passages.push_back(std::async(std::launch::async, [&rig, i, closing] {
            return rig.Passage(i, closing ? "SD" : "PR", "left-" + std::to_string(i),
                               {.closing = closing});
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    busy.Return();
    for (auto& p : passages) EXPECT_EQ(p.get(), kDone);

    EXPECT_EQ(rig.Count("data STARTING WITH 'left-'"), std::to_string(kClosing + kOthers));
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(DISTINCT tx) FROM system_prechody "
                            "WHERE cmd = 'SD' AND data STARTING WITH 'left-'"),
              "1")
        << "the closing passages share one commit";
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(DISTINCT tx) FROM system_prechody "
                            "WHERE cmd = 'PR' AND data STARTING WITH 'left-'"),
              std::to_string(kOthers))
        << "every other passage commits alone";
    const auto stats = rig.batches.GetStats();
    EXPECT_EQ(stats.batches, 1u);
    EXPECT_EQ(stats.largest, std::size_t(kClosing));
}

// With one lane a batch waits while another runs, though the pool has attachments to spare,
// and takes every passage that arrives meanwhile, its window long past: one commit for all.
TEST(DbEmbeddedGroupCommit, WithOneLaneABatchGrowsWhileAnotherRuns) {
    constexpr int kPassages = 6;
    BatchRig rig(2, std::chrono::milliseconds(20), kPassages, 1);
    // The one lane is taken, as by a batch that runs.
    ASSERT_NE(rig.batches.Lanes(), nullptr);
    TDbGate::Pass running = rig.batches.Lanes()->Enter(TDbGate::Work::Passage);
    ASSERT_TRUE(running);
    std::vector<std::future<TDbOutcome>> passages;
    for (int i = 0; i < kPassages; ++i) {
        passages.push_back(std::async(std::launch::async, [&rig, i] {
            return rig.Passage(i, "PR", "lane-" + std::to_string(i));
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.Count("data STARTING WITH 'lane-'"), "0")
        << "nothing runs while the lane is taken";
    running.Leave();
    for (auto& p : passages) EXPECT_EQ(p.get(), kDone);

    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(DISTINCT tx) FROM system_prechody "
                            "WHERE data STARTING WITH 'lane-'"),
              "1");
    const auto stats = rig.batches.GetStats();
    EXPECT_EQ(stats.batches, 1u);
    EXPECT_EQ(stats.largest, std::size_t(kPassages));
}

// Group commit without a window: a passage that finds no commit running commits at once,
// alone; those that arrive while a commit runs share the next one, each under its own
// savepoint (a failing one is undone alone), and each is answered after that commit.
TEST(DbEmbeddedGroupCommit, WithoutAWindowALonePassageCommitsAtOnceAndTheOthersShareTheNext) {
    constexpr int kPassages = 5;
    BatchRig rig(1, std::chrono::milliseconds(0), kPassages + 1, 1);
    // A window of ten minutes in the same rig would hold this answer for that long.
    auto alone = std::async(std::launch::async, [&rig] { return rig.Passage(0, "PR", "alone"); });
    ASSERT_EQ(alone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(alone.get(), kDone);
    EXPECT_EQ(rig.Count("data = 'alone'"), "1");
    auto stats = rig.batches.GetStats();
    EXPECT_EQ(stats.batches, 1u);
    EXPECT_EQ(stats.largest, 1u);

    // A commit runs (its lane is taken): everything that arrives meanwhile waits for it.
    TDbGate::Pass running = rig.batches.Lanes()->Enter(TDbGate::Work::Passage);
    ASSERT_TRUE(running);
    const std::vector<std::string> data{"n-1", "n-2", "FAIL", "n-4", "n-5"};
    std::vector<std::string> seenAtAnswer(kPassages);
    std::vector<std::future<TDbOutcome>> passages;
    for (int i = 0; i < kPassages; ++i) {
        passages.push_back(std::async(std::launch::async, [&, i] {
            const TDbOutcome outcome = rig.Passage(i + 1, "PR", data[std::size_t(i)]);
            seenAtAnswer[std::size_t(i)] = rig.Count("data = '" + data[std::size_t(i)] + "'");
            return outcome;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.Count("data STARTING WITH 'n-'"), "0") << "nothing commits while one runs";
    running.Leave();
    for (int i = 0; i < kPassages; ++i) {
        SCOPED_TRACE(data[std::size_t(i)]);
        const bool fails = data[std::size_t(i)] == "FAIL";
        EXPECT_EQ(passages[std::size_t(i)].get(), fails ? kFailed : kDone);
        EXPECT_EQ(seenAtAnswer[std::size_t(i)], fails ? "0" : "1") << "journaled when answered";
    }
    EXPECT_EQ(rig.db.Scalar("SELECT COUNT(DISTINCT tx) FROM system_prechody "
                            "WHERE data STARTING WITH 'n-'"),
              "1")
        << "the next commit is shared";
    stats = rig.batches.GetStats();
    EXPECT_EQ(stats.batches, 2u);
    EXPECT_EQ(stats.largest, std::size_t(kPassages));
}

}  // namespace
