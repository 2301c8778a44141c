// The admission gate for database work, with real loopback connections for the waiters.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/TDbGate.h"
#include "database/TDbWaits.h"
#include "tests/support/ConnectedPair.h"

namespace {

// Long enough that no slow test machine makes the gate think it is stuck.
constexpr std::chrono::hours kNeverStalls{1};

using testsupport::ConnectedPair;
using testsupport::WaitFor;

struct GateCase {
    const char* name;
    int limit;
    int waiters;
    int leaver;  // index of the waiter whose connection closes while it waits; -1: none
};

void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.name;
}

// Waiters that queue one after another, each for its own connection, and hold their slot
// until the test lets them go.
class Waiters {
public:
    Waiters(TDbGate& gate, int count) : gate_(gate), links_(std::size_t(count)) {
        for (auto& link : links_) link = std::make_unique<ConnectedPair>();
        release_.assign(std::size_t(count), false);
    }
    ~Waiters() {
        ReleaseAll();
        for (auto& t : threads_) t.join();
    }

    // Starts waiter i and returns once it stands in the queue; a waiter that does not watch
    // its connection waits without a poll.
    void Queue(int i, bool watchConnection = true) {
        const TDbGate::Stats before = gate_.GetStats();
        threads_.emplace_back([this, i, watchConnection] {
            net::IOHandler& io = links_[std::size_t(i)]->ServerIO();
            std::function<bool()> gone;
            if (watchConnection) gone = [&io] { return io.PeerGone(); };
            TDbGate::Ask ask;
            ask.abandoned = gone;
            ask.poll = std::chrono::milliseconds(5);
            TDbGate::Pass pass = gate_.Enter(TDbGate::Work::Passage, ask);
            std::unique_lock l(m_);
            if (!pass) {
                left_.push_back(i);
                cv_.notify_all();
                return;
            }
            admitted_.push_back(i);
            inside_.push_back(i);
            maxInside_ = std::max(maxInside_, int(inside_.size()));
            cv_.notify_all();
            cv_.wait(l, [&] { return bool(release_[std::size_t(i)]); });
            inside_.erase(std::find(inside_.begin(), inside_.end(), i));
        });
        // Queued, or already let in by a relief of a stuck gate.
        ASSERT_TRUE(WaitFor([&] {
            const TDbGate::Stats now = gate_.GetStats();
            return now.waiting == before.waiting + 1 || now.overLimit > before.overLimit;
        }));
    }
    void CloseConnection(int i) { links_[std::size_t(i)]->Client().Close(); }
    // Lets the longest-admitted waiter still inside go.
    void ReleaseOldestInside() {
        std::lock_guard l(m_);
        ASSERT_FALSE(inside_.empty());
        release_[std::size_t(inside_.front())] = true;
        cv_.notify_all();
    }
    void ReleaseAll() {
        std::lock_guard l(m_);
        std::fill(release_.begin(), release_.end(), true);
        cv_.notify_all();
    }
    std::size_t Admitted() {
        std::lock_guard l(m_);
        return admitted_.size();
    }
    std::size_t Inside() {
        std::lock_guard l(m_);
        return inside_.size();
    }
    std::vector<int> AdmittedOrder() {
        std::lock_guard l(m_);
        return admitted_;
    }
    std::vector<int> Left() {
        std::lock_guard l(m_);
        return left_;
    }
    int MaxInside() {
        std::lock_guard l(m_);
        return maxInside_;
    }

private:
    TDbGate& gate_;
    std::vector<std::unique_ptr<ConnectedPair>> links_;
    std::vector<std::thread> threads_;
    std::mutex m_;  // guards everything below
    std::condition_variable cv_;
    std::vector<bool> release_;
    std::vector<int> admitted_, inside_, left_;
    int maxInside_ = 0;
};

class DbGateTable : public ::testing::TestWithParam<GateCase> {};

TEST_P(DbGateTable, AdmitsAtMostTheLimitInArrivalOrder) {
    const GateCase& c = GetParam();
    TDbGate gate(c.limit, kNeverStalls);
    // The test's own operations fill the gate, so every waiter has to queue.
    std::vector<TDbGate::Pass> held;
    for (int i = 0; i < c.limit; ++i) held.push_back(gate.Enter(TDbGate::Work::Passage));
    ASSERT_EQ(gate.GetStats().running, c.limit);

    Waiters waiters(gate, c.waiters);
    for (int i = 0; i < c.waiters; ++i) waiters.Queue(i);
    std::vector<int> expected;
    for (int i = 0; i < c.waiters; ++i)
        if (i != c.leaver) expected.push_back(i);

    if (c.leaver >= 0) {
        waiters.CloseConnection(c.leaver);
        ASSERT_TRUE(WaitFor([&] { return waiters.Left().size() == 1; }));
        EXPECT_EQ(waiters.Left().front(), c.leaver);
        EXPECT_EQ(gate.GetStats().abandoned, 1u);
        EXPECT_EQ(gate.GetStats().waiting, c.waiters - 1);
    }
    // Each slot given back lets exactly the next waiter in.
    for (std::size_t i = 0; i < held.size(); ++i) {
        held[i].Leave();
        const std::size_t want = std::min(i + 1, expected.size());
        ASSERT_TRUE(WaitFor([&] { return waiters.Admitted() == want; }));
    }
    while (waiters.Admitted() < expected.size()) {
        const std::size_t before = waiters.Admitted();
        waiters.ReleaseOldestInside();
        ASSERT_TRUE(WaitFor([&] { return waiters.Admitted() == before + 1; }));
    }
    EXPECT_EQ(waiters.AdmittedOrder(), expected);
    EXPECT_LE(waiters.MaxInside(), c.limit);
    EXPECT_EQ(waiters.MaxInside(), std::min<int>(c.limit, int(expected.size())));
    while (waiters.Inside() > 0) {
        const std::size_t before = waiters.Inside();
        waiters.ReleaseOldestInside();
        ASSERT_TRUE(WaitFor([&] { return waiters.Inside() == before - 1; }));
    }
    const TDbGate::Stats s = gate.GetStats();
    EXPECT_EQ(s.running, 0) << "no slot is lost, also not the one of the waiter that left";
    EXPECT_EQ(s.waiting, 0);
    EXPECT_EQ(s.admitted, std::uint64_t(c.limit) + expected.size());
    EXPECT_EQ(s.waited, expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbGateTable,
    ::testing::Values(GateCase{"OneAtATime", 1, 5, -1}, GateCase{"ThreeAtATime", 3, 8, -1},
                      GateCase{"WaiterWhoseConnectionClosesLeavesTheQueue", 1, 4, 1},
                      GateCase{"LeaverAmongSeveralSlots", 2, 5, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A running operation that waits for something only a queued one can give back (the
// engine's page locks do this) would hold the gate shut for ever: after a period without a
// finished operation the limit's worth of waiters goes in, twice as many after each further
// such period, and the gate then works as before.
TEST(DbGate, StuckSlotsLetTheQueueInAfterTheStallPeriod) {
    TDbGate gate(1, std::chrono::milliseconds(100));
    TDbGate::Pass stuck = gate.Enter(TDbGate::Work::Passage);
    Waiters waiters(gate, 3);
    // Waiter 1 watches its connection, the others do not: both kinds of wait must notice.
    for (int i = 0; i < 3; ++i) waiters.Queue(i, i == 1);
    ASSERT_TRUE(WaitFor([&] { return waiters.Admitted() == 3; }));
    // One waiter at the first relief, the two others at the second.
    EXPECT_GE(gate.GetStats().stallReliefs, 2u);
    EXPECT_EQ(gate.GetStats().overLimit, 3u);
    EXPECT_EQ(gate.GetStats().running, 4);

    // Back to normal once every slot is given back: the limit holds again for newcomers.
    stuck.Leave();
    waiters.ReleaseAll();
    ASSERT_TRUE(WaitFor([&] { return gate.GetStats().running == 0; }));
    TDbGate::Pass one = gate.Enter(TDbGate::Work::Passage);
    std::thread late([&] { TDbGate::Pass p = gate.Enter(TDbGate::Work::Passage); });
    ASSERT_TRUE(WaitFor([&] { return gate.GetStats().waiting == 1; }));
    EXPECT_EQ(gate.GetStats().running, 1);
    one.Leave();
    late.join();
}

// Planned events must not wait behind every terminal's passage: an urgent waiter goes ahead
// of the ordinary ones (but behind earlier urgent ones), and a waiter whose deadline passes
// in the queue leaves it with nothing.
TEST(DbGate, UrgentWaitersGoFirstAndExpiredWaitersLeave) {
    TDbGate gate(1, kNeverStalls);
    TDbGate::Pass busy = gate.Enter(TDbGate::Work::Passage);
    std::mutex m;
    std::vector<std::string> order;
    const auto queue = [&](const char* name, bool urgent) {
        const int before = gate.GetStats().waiting;
        std::thread t([&, name, urgent] {
            TDbGate::Ask ask;
            ask.urgent = urgent;
            TDbGate::Pass p = gate.Enter(TDbGate::Work::Passage, ask);
            std::lock_guard l(m);
            order.push_back(name);
        });
        EXPECT_TRUE(WaitFor([&] { return gate.GetStats().waiting == before + 1; }));
        return t;
    };
    std::thread plain = queue("plain", false);
    std::thread first = queue("urgent 1", true);
    std::thread second = queue("urgent 2", true);

    TDbGate::Ask soon;
    soon.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    EXPECT_FALSE(gate.Enter(TDbGate::Work::Fetch, soon));
    EXPECT_EQ(gate.GetStats().expired, 1u);
    EXPECT_EQ(gate.GetStats().waiting, 3);

    busy.Leave();
    for (std::thread* t : {&plain, &first, &second}) t->join();
    EXPECT_EQ(order, (std::vector<std::string>{"urgent 1", "urgent 2", "plain"}));
    EXPECT_EQ(gate.GetStats().urgent, 2u);
}

TEST(DbGate, ClosedGateRefusesWaitersAndNewcomersAndCountsThem) {
    TDbGate gate(1, kNeverStalls);
    TDbGate::Pass busy = gate.Enter(TDbGate::Work::Passage);
    bool admitted = true;
    std::thread waiter([&] { admitted = bool(gate.Enter(TDbGate::Work::Passage)); });
    ASSERT_TRUE(WaitFor([&] { return gate.GetStats().waiting == 1; }));
    gate.Close();
    waiter.join();
    EXPECT_FALSE(admitted);
    EXPECT_FALSE(gate.Enter(TDbGate::Work::Detach));
    EXPECT_EQ(gate.Refused(TDbGate::Work::Passage), 1u);
    EXPECT_EQ(gate.Refused(TDbGate::Work::Detach), 1u);
    busy.Leave();
    EXPECT_EQ(gate.GetStats().running, 0);
}

TEST(DbGate, RaisingTheLimitLetsWaitersInAtOnce) {
    TDbGate gate(1, kNeverStalls);
    TDbGate::Pass busy = gate.Enter(TDbGate::Work::Passage);
    std::vector<std::thread> threads;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool done = false;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            TDbGate::Pass p = gate.Enter(TDbGate::Work::Passage);
            std::unique_lock l(m);
            ++inside;
            cv.notify_all();
            cv.wait(l, [&] { return done; });
        });
    ASSERT_TRUE(WaitFor([&] { return gate.GetStats().waiting == 2; }));
    gate.SetLimit(3);
    {
        std::unique_lock l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return inside == 2; }));
        done = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
}

}  // namespace

// The health check's measure: the 99th percentile of the operations of the last ten seconds.
TEST(DbWaits, PercentileOfTheLastTenSeconds) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const TDbWaits::Clock::time_point t0{seconds(1000)};
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> records;  // (second after t0, milliseconds)
        int at;                                    // when asked, seconds after t0
        long minMs, maxMs;                         // the p99, within its bin
        std::uint64_t count;
    };
    std::vector<std::pair<int, int>> mostlyQuick(99, {0, 5});
    mostlyQuick.push_back({0, 3000});
    std::vector<std::pair<int, int>> aFewSlow(97, {0, 5});
    for (int i = 0; i < 3; ++i) aFewSlow.push_back({0, 3000});
    const Case cases[] = {
        {"nothing measured", {}, 0, 0, 0, 0},
        {"the slowest 1 % does not count", mostlyQuick, 1, 5, 6, 100},
        {"more than 1 % slow", aFewSlow, 1, 3000, 3300, 100},
        {"older than the window", {{0, 3000}, {10, 5}}, 10, 5, 6, 1},
        {"within the window", {{1, 3000}, {10, 5}}, 10, 3000, 3300, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDbWaits waits;
        for (const auto& [at, ms] : c.records) waits.Record(milliseconds(ms), t0 + seconds(at));
        const long p99 = long(waits.P99(t0 + seconds(c.at)).count());
        EXPECT_GE(p99, c.minMs);
        EXPECT_LE(p99, c.maxMs);
        EXPECT_EQ(waits.Count(t0 + seconds(c.at)), c.count);
    }
}
