// Attachments shared by every terminal, against a real embedded database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/TDbPool.h"
#include "database/UDatabaseCore.h"
#include "database/tests/DbTestSupport.h"
#include "tests/support/ConnectedPair.h"

namespace {

using Where = TestDatabase::Where;
using Content = TestDatabase::Content;

struct PoolCase {
    const char* name;
    int size;
    int terminals;
    bool loseAttachments;  // the database ends every attachment between two rounds
};

void PrintTo(const PoolCase& c, std::ostream* os) {
    *os << c.name;
}

class DbEmbeddedPool : public ::testing::TestWithParam<PoolCase> {};

// Every terminal runs its passages from two threads at once, as its connection thread and a
// planned-event worker would: the pool must serve them all, on at most its size of
// attachments, one at a time per terminal, and replace an attachment that the database ended.
TEST_P(DbEmbeddedPool, ServesEveryPassageOneAtATimePerTerminal) {
    const PoolCase& c = GetParam();
    constexpr int kPassages = 4;
    TestDatabase db(Where::Embedded, Content::SampleData);
    db.Run(TimedPassageScript(3));
    const tFDbConnectionsParams params = db.Params();
    TDbPool pool(c.size);
    TDbWatchdog watchdog;
    TDbOutage outage;
    TDbShared shared;
    shared.pool = &pool;
    shared.watchdog = &watchdog;
    shared.outage = &outage;
    const std::uint64_t reconnectsBefore = TDBcore::ReconnectCount();
    const std::uint64_t reattachedBefore = FbConnection::Reattachments();

    std::vector<std::unique_ptr<TDBcore>> cores;
    for (int t = 0; t < c.terminals; ++t) {
        cores.push_back(std::make_unique<TDBcore>(params, 5));
        cores.back()->SetShared(shared);
        cores.back()->SetDBactive(true);
        ASSERT_TRUE(cores.back()->DBactive());
    }
    // The passage's statement is compiled once per attachment and kept with it: every open
    // attachment of the pool holds exactly one, and one that the database ended took its
    // statement with it.
    const auto expectOneCompiledCallPerAttachment = [&] {
        EXPECT_EQ(
            db.Scalar("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID <> "
                      "CURRENT_CONNECTION AND MON$SQL_TEXT = 'SELECT * FROM f_prechod(?, ?, ?)'"),
            std::to_string(pool.Open()));
    };
    std::atomic<int> failed{0}, mostOpen{0};
    const auto round = [&](int r) {
        std::vector<std::thread> threads;
        for (int t = 0; t < c.terminals; ++t)
            for (int side = 0; side < 2; ++side)
                threads.emplace_back([&, t, side] {
                    for (int k = 0; k < kPassages; ++k) {
                        TMsgData msg{3000 + t, "PR",
                                     std::to_string(r) + "-" + std::to_string(side) + "-" +
                                         std::to_string(k),
                                     ""};
                        if (!cores[std::size_t(t)]->Prechod_Query(msg)) ++failed;
                        int open = pool.Open(), most = mostOpen.load();
                        while (open > most && !mostOpen.compare_exchange_weak(most, open)) {
                        }
                    }
                });
        for (auto& th : threads) th.join();
    };
    round(0);
    expectOneCompiledCallPerAttachment();
    EXPECT_EQ(FbConnection::Reattachments(), reattachedBefore)
        << "the pool's first attachments are no reconnects";
    if (c.loseAttachments) {
        db.Run("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION;");
        round(1);
        expectOneCompiledCallPerAttachment();
        EXPECT_GT(TDBcore::ReconnectCount() - reconnectsBefore, std::uint64_t(pool.Size()))
            << "the ended attachments were opened anew";
        EXPECT_GT(FbConnection::Reattachments(), reattachedBefore) << "and counted as reconnects";
    }

    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(mostOpen.load(), c.size);
    EXPECT_FALSE(outage.Down());
    const int rounds = c.loseAttachments ? 2 : 1;
    for (int t = 0; t < c.terminals; ++t) {
        SCOPED_TRACE(t);
        const std::vector<std::string> rows = db.Column(
            "SELECT DATEDIFF(MILLISECOND FROM TIMESTAMP '2000-01-01 00:00:00' TO zacatek) || ' ' "
            "|| DATEDIFF(MILLISECOND FROM TIMESTAMP '2000-01-01 00:00:00' TO konec) || ' ' || "
            "data FROM system_prechody WHERE device_id = " +
            std::to_string(3000 + t) + " ORDER BY zacatek, id");
        ASSERT_EQ(rows.size(), std::size_t(2 * kPassages * rounds));
        long long previousEnd = 0;
        std::vector<std::string> sideOrder[2];
        for (const std::string& row : rows) {
            const auto first = row.find(' '), second = row.find(' ', first + 1);
            const long long begin = std::stoll(row.substr(0, first));
            const long long end = std::stoll(row.substr(first + 1, second - first - 1));
            EXPECT_GE(begin, previousEnd) << "two passages of one terminal ran side by side";
            previousEnd = end;
            const std::string data = row.substr(second + 1);
            sideOrder[data[2] - '0'].push_back(data);
        }
        // Each thread's passages reached the journal in the order it made them.
        for (auto& order : sideOrder) EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(DbEmbedded, DbEmbeddedPool,
                         ::testing::Values(PoolCase{"OneAttachment", 1, 4, false},
                                           PoolCase{"ThreeAttachments", 3, 6, false},
                                           PoolCase{"LostAttachmentsAreReplaced", 2, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A waiter whose terminal has gone leaves the queue without an attachment, and the next one
// is served as soon as one is given back.
TEST(DbEmbeddedPoolQueue, AWaiterWhoseConnectionClosesLeavesAndTheNextIsServed) {
    TDbPool pool(1);
    TDbPool::Lease held = pool.Acquire(TDbGate::Work::Passage, {});
    ASSERT_TRUE(held);
    testsupport::ConnectedPair link;
    TDbPool::Lease left;
    std::thread waiter([&] {
        TDbGate::Ask ask;
        ask.abandoned = [&] { return link.ServerIO().PeerGone(); };
        ask.poll = std::chrono::milliseconds(5);
        left = pool.Acquire(TDbGate::Work::Attach, ask);
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return pool.GetGateStats().waiting == 1; }));
    link.Client().Close();
    waiter.join();
    EXPECT_FALSE(left);
    EXPECT_EQ(pool.GetGateStats().abandoned, 1u);

    FbConnection* const lent = &held.Link();
    held.Return();
    TDbPool::Lease next = pool.Acquire(TDbGate::Work::Passage, {});
    ASSERT_TRUE(next);
    EXPECT_EQ(&next.Link(), lent) << "the one attachment, given back";
    EXPECT_EQ(pool.GetGateStats().running, 1);
}

}  // namespace
