// The hand-over from request threads to the main thread: bounded, and work that was given up
// never runs later.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "admin/AdminSettings.h"
#include "admin/MainThreadCall.h"

namespace {

using namespace std::chrono_literals;
using Result = MainThreadCaller::Result;

// Runs the event loop until the future is ready.
template <class T>
T Pump(std::future<T>& f) {
    while (f.wait_for(1ms) != std::future_status::ready) QCoreApplication::processEvents();
    return f.get();
}

}  // namespace

TEST(MainThreadCall, RunsOnTheMainThreadAndWaitsForTheResult) {
    MainThreadCaller caller;
    const auto main = std::this_thread::get_id();
    std::thread::id ranOn;
    auto f = std::async(std::launch::async, [&] {
        return caller.Call([&] { ranOn = std::this_thread::get_id(); }, 10s);
    });
    EXPECT_EQ(Pump(f), Result::Done);
    EXPECT_EQ(ranOn, main);
}

TEST(MainThreadCall, WorkNotTakenUpInTimeNeverRuns) {
    MainThreadCaller caller;
    std::atomic<bool> ran{false};
    // The main thread does not run its event loop meanwhile, as if it hung.
    auto f = std::async(std::launch::async, [&] { return caller.Call([&] { ran = true; }, 50ms); });
    EXPECT_EQ(f.get(), Result::NotStarted);
    QCoreApplication::processEvents();  // the queued work comes up now, and is skipped
    EXPECT_FALSE(ran);
}

TEST(MainThreadCall, CloseReleasesWaitersAtOnceAndRefusesNewCalls) {
    MainThreadCaller caller;
    std::atomic<bool> ran{false};
    auto f = std::async(std::launch::async, [&] { return caller.Call([&] { ran = true; }, 1h); });
    caller.Close();
    EXPECT_EQ(f.get(), Result::Closed);
    EXPECT_EQ(caller.Call([&] { ran = true; }, 1h), Result::Closed);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(AdminToken, MatchesOnlyTheWholeToken) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"s3cret", "s3cret", true},
        {"s3cre", "s3cret", false},
        {"s3cretX", "s3cret", false},
        {"S3CRET", "s3cret", false},
        {"", "s3cret", false},
        {"", "", false},
        {"x", "", false}};
    for (const auto& [presented, expected, match] : cases)
        EXPECT_EQ(TokenMatches(presented, expected), match) << presented << " / " << expected;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
