#include "net/TcpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/ConnectedPair.h"

using net::Bytes;
using net::Context;
using net::TcpServer;
using testsupport::LoopbackClient;
using testsupport::WaitFor;

namespace {

std::uint16_t Start(TcpServer& s) {
    s.Bindings().push_back({"127.0.0.1", 0});
    s.SetActive(true);
    return s.BoundPorts().at(0);
}

}  // namespace

TEST(TcpServer, HandlersRunConnectOnceExecuteRepeatedlyDisconnectOnce) {
    TcpServer s;
    std::atomic<int> connects{0}, executes{0}, disconnects{0};
    std::mutex m;
    std::set<std::uint64_t> ids;
    std::set<std::uint16_t> peerPorts;
    s.OnConnect = [&](Context& c) {
        ++connects;
        std::lock_guard l(m);
        ids.insert(c.Id());
        peerPorts.insert(c.PeerPort());
        EXPECT_EQ(c.PeerIP(), "127.0.0.1");
    };
    s.OnExecute = [&](Context& c) {
        ++executes;
        Bytes b;
        c.IO().SetReadTimeout(20);
        try {
            c.IO().ReadBytes(b, 1, false);
        } catch (const net::ReadTimeoutError&) {
        }
    };
    s.OnDisconnect = [&](Context&) { ++disconnects; };
    const auto port = Start(s);

    std::vector<LoopbackClient> clients;
    std::set<std::uint16_t> localPorts;
    for (int i = 0; i < 5; ++i) {
        clients.emplace_back(port);
        localPorts.insert(clients.back().LocalPort());
    }
    ASSERT_TRUE(WaitFor([&] { return connects == 5 && executes > 10; }));
    EXPECT_EQ(s.ConnectionCount(), 5u);
    {
        std::lock_guard l(m);
        EXPECT_EQ(ids.size(), 5u);
        EXPECT_EQ(peerPorts, localPorts);
    }
    // Deactivation closes every link and returns only after every disconnect handler.
    s.SetActive(false);
    EXPECT_EQ(disconnects, 5);
    EXPECT_EQ(s.ConnectionCount(), 0u);
    for (auto& c : clients) EXPECT_TRUE(c.WaitClosed(2000));
}

TEST(TcpServer, ExceptionInHandlerReachesExceptionHandlerAndClosesLink) {
    TcpServer s;
    std::promise<std::string> seen;
    std::atomic<int> disconnects{0};
    s.OnExecute = [](Context&) { throw std::runtime_error("boom"); };
    s.OnException = [&](Context& c, const std::exception& e) {
        EXPECT_GT(c.Id(), 0u);
        seen.set_value(e.what());
    };
    s.OnDisconnect = [&](Context&) { ++disconnects; };
    LoopbackClient c(Start(s));
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "boom");
    EXPECT_TRUE(c.WaitClosed(2000));
    EXPECT_TRUE(WaitFor([&] { return disconnects == 1; }));
}

TEST(TcpServer, BindFailureThrowsAndLeavesServerInactive) {
    TcpServer a;
    const auto port = Start(a);
    TcpServer b;
    b.Bindings().push_back({"127.0.0.1", port});
    EXPECT_THROW(b.SetActive(true), net::NetError);
    EXPECT_FALSE(b.Active());
    TcpServer c;
    c.Bindings().push_back({"not-an-ip", 0});
    EXPECT_THROW(c.SetActive(true), net::NetError);
}

TEST(TcpServer, StopListeningRefusesNewLinksAndKeepsLiveOnes) {
    TcpServer s;
    std::atomic<int> connects{0}, bytesRead{0};
    s.OnConnect = [&](Context&) { ++connects; };
    s.OnExecute = [&](Context& c) {
        Bytes b;
        c.IO().SetReadTimeout(20);
        try {
            c.IO().ReadBytes(b, 1, false);
            ++bytesRead;
        } catch (const net::ReadTimeoutError&) {
        }
    };
    const auto port = Start(s);
    LoopbackClient live(port);
    ASSERT_TRUE(WaitFor([&] { return connects == 1; }));
    s.StopListening();
    LoopbackClient late;
    EXPECT_FALSE(late.Connect(port));
    EXPECT_TRUE(s.Active());
    EXPECT_EQ(s.ConnectionCount(), 1u);
    // The live link is still served: what it sends is read.
    live.Send({0x42});
    EXPECT_TRUE(WaitFor([&] { return bytesRead == 1; }));
    EXPECT_FALSE(live.WaitClosed(0));
}

// The reader's contract: exact counts, timeouts that keep partial input, peer closes.
class IOHandlerTest : public ::testing::Test {
protected:
    testsupport::ConnectedPair pair;
    net::Context* ctx = &pair.Server();
    LoopbackClient& client = pair.Client();
};

TEST_F(IOHandlerTest, ExactReadsTimeoutsAndInputBuffer) {
    auto& io = ctx->IO();
    io.SetReadTimeout(100);
    client.Send({1, 2, 3});
    Bytes b;
    // Only three of five bytes arrive: the read times out and keeps them.
    try {
        io.ReadBytes(b, 5, false);
        FAIL() << "no timeout";
    } catch (const net::NetError& e) {
        EXPECT_STREQ(e.what(), "Read timed out.");
    }
    EXPECT_EQ(io.InputBufferSize(), 3u);
    client.Send({4, 5, 6});
    io.ReadBytes(b, 5, false);
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5}));
    io.ReadBytes(b, 1, true);
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(io.InputBufferIsEmpty());

    client.Send({7, 8, 9});
    ASSERT_TRUE(WaitFor([&] { return io.InputBufferSize() == 3; }));
    io.DiscardInput();
    EXPECT_TRUE(io.InputBufferIsEmpty());

    io.Write(Bytes{0xAA, 0xBB});
    EXPECT_EQ(client.Read(2, 2000), (Bytes{0xAA, 0xBB}));
}

TEST_F(IOHandlerTest, PeerCloseMidReadIsClosedGracefully) {
    auto& io = ctx->IO();
    io.SetReadTimeout(2000);
    client.Send({1});
    client.Close();
    Bytes b;
    try {
        io.ReadBytes(b, 4, false);
        FAIL() << "no error";
    } catch (const net::NetError& e) {
        EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
    }
    EXPECT_FALSE(io.Connected());
}

TEST_F(IOHandlerTest, CloseGracefullyFailsLaterReadsAsPeerClose) {
    auto& io = ctx->IO();
    io.CloseGracefully();
    Bytes b;
    EXPECT_THROW(io.ReadBytes(b, 1, false), net::ClosedGracefullyError);
    EXPECT_FALSE(ctx->Connected());
}

// A peer that reads, but too slowly, never lets a per-wait bound fire: the deadline covers
// the whole write, and running out of it ends the link.
TEST_F(IOHandlerTest, AWriteThatRunsOutOfTimeEndsTheLink) {
    auto& io = ctx->IO();
    io.SetWriteTimeout(300);
    std::atomic<bool> stop{false};
    std::thread slowReader([&] {
        while (!stop) {
            if (!client.Read(4096, 2000)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const Bytes big(64 << 20, 0x55);  // far more than the peer takes in 300 ms
    try {
        io.Write(big);
        ADD_FAILURE() << "the write ended";
    } catch (const net::NetError& e) {
        EXPECT_STREQ(e.what(), "Write timed out.");
    }
    stop = true;
    slowReader.join();
    EXPECT_TRUE(io.WriteFailed());
    EXPECT_FALSE(io.Connected());
    EXPECT_FALSE(io.WritePending());
    EXPECT_TRUE(client.WaitClosed(2000));
    EXPECT_THROW(io.Write(Bytes{1}), net::NetError);
}

// The thread's bound wins over a longer write timeout of the link; without it a blocked
// write waits for the link's own timeout.
TEST_F(IOHandlerTest, AThreadsWriteBoundShortensTheDeadline) {
    auto& io = ctx->IO();
    io.SetWriteTimeout(600000);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GT(io.WriteDeadline(), now + std::chrono::seconds(500));
    {
        const net::WriteBound bound(std::chrono::milliseconds(50));
        EXPECT_LT(io.WriteDeadline(), now + std::chrono::seconds(5));
        const Bytes big(64 << 20, 0x55);  // the client never reads
        EXPECT_THROW(io.Write(big), net::NetError);
    }
    EXPECT_GT(io.WriteDeadline(), now + std::chrono::seconds(500));
    EXPECT_TRUE(io.WriteFailed());
}

// A filter that refuses, or that fails, closes the link before any handler runs; a failure
// is reported, and the listener goes on with the next connection.
struct AcceptFilterCase {
    const char* name;
    std::function<bool()> firstAnswer;
    const char* report;  // expected in the report; nullptr: no report
};

void PrintTo(const AcceptFilterCase& c, std::ostream* os) {
    *os << c.name;
}

class AcceptFilter : public ::testing::TestWithParam<AcceptFilterCase> {};

TEST_P(AcceptFilter, TheFirstIsRefusedBeforeAnyHandler) {
    const AcceptFilterCase& tc = GetParam();
    net::TcpServer s;
    std::atomic<int> connects{0}, asked{0};
    std::mutex m;
    std::vector<std::string> reports;
    s.OnConnect = [&](net::Context&) { ++connects; };
    s.OnAccept = [&](const std::string& ip, std::uint16_t) {
        EXPECT_EQ(ip, "127.0.0.1");
        return ++asked == 1 ? tc.firstAnswer() : true;
    };
    s.OnListenerError = [&](const std::string& text) {
        std::lock_guard l(m);
        reports.push_back(text);
    };
    const auto port = Start(s);
    LoopbackClient refused(port);
    EXPECT_TRUE(refused.WaitClosed(2000));
    LoopbackClient taken(port);
    EXPECT_TRUE(WaitFor([&] { return connects == 1; }));
    EXPECT_EQ(s.ConnectionCount(), 1u);
    EXPECT_FALSE(taken.WaitClosed(0));
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(s.Active());
    s.SetActive(false);
    std::lock_guard l(m);
    if (!tc.report) {
        EXPECT_TRUE(reports.empty());
        return;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(tc.report), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("refused"), std::string::npos) << reports[0];
}

INSTANTIATE_TEST_SUITE_P(
    Listener, AcceptFilter,
    ::testing::Values(AcceptFilterCase{"Refuses", [] { return false; }, nullptr},
                      AcceptFilterCase{"Throws",
                                       []() -> bool { throw std::runtime_error("filter broke"); },
                                       "accept filter failed: filter broke"},
                      AcceptFilterCase{"ThrowsANonException", []() -> bool { throw 7; },
                                       "accept filter failed: unknown exception"}),
    [](const ::testing::TestParamInfo<AcceptFilterCase>& i) { return i.param.name; });

// A listener that fails says so and stops accepting: Active turns false, nothing waits in
// a backlog that nobody accepts from, and a new start listens again. The failure is real:
// with at most one descriptor, the listener's poll of its two is refused (EINVAL).
TEST(TcpServer, AFailedListenerStopsListeningAndSaysSo) {
    // Before the server, which reports into them until it is gone.
    std::mutex m;
    std::vector<std::string> reports;
    TcpServer s;
    s.OnListenerError = [&](const std::string& text) {
        std::lock_guard l(m);
        reports.push_back(text);
    };
    const auto port = Start(s);
    // Made before the limit, which leaves no room for a new descriptor.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit one = before;
    one.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Wakes the listener, whose accept and then poll fail under the limit.
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const bool stopped = WaitFor([&] { return !s.Active(); });
    ::setrlimit(RLIMIT_NOFILE, &before);
    ::close(fd);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(stopped) << "the listener ended without a word";
    {
        std::lock_guard l(m);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("poll failed"), std::string::npos) << reports[0];
    }
    LoopbackClient late;
    EXPECT_FALSE(late.Connect(port));
    s.SetActive(true);
    EXPECT_TRUE(s.Active());
    LoopbackClient again;
    EXPECT_TRUE(again.Connect(s.BoundPorts().at(0)));
}

// The stop check counts a link's unread input while the link's own thread reads it. The
// reader must get every byte once and in order, and never wait for bytes that have arrived.
struct BesideReaderCase {
    const char* name;
    bool pingPong;  // false: the peer streams; true: it sends one word per answer
    std::uint32_t words;
};

void PrintTo(const BesideReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class StopCheckBesideReader : public ::testing::TestWithParam<BesideReaderCase> {};

TEST_P(StopCheckBesideReader, ReaderGetsEveryByteInOrderWithoutWaiting) {
    const BesideReaderCase& tc = GetParam();
    TcpServer s;
    std::atomic<bool> finished{false};
    std::promise<std::string> outcome;
    s.OnExecute = [&](Context& c) {
        c.IO().SetReadTimeout(3000);  // far beyond a loopback round trip
        std::string error;
        Bytes b;
        for (std::uint32_t i = 0; i < tc.words && error.empty(); ++i) {
            try {
                c.IO().ReadBytes(b, 4, false);
            } catch (const net::NetError& e) {
                error = "word " + std::to_string(i) + ": " + e.what();
                break;
            }
            std::uint32_t v;
            std::memcpy(&v, b.data(), 4);
            if (v != i) error = "word " + std::to_string(i) + " came as " + std::to_string(v);
            if (tc.pingPong) c.IO().Write(b);
        }
        finished = true;
        outcome.set_value(error);
        c.Disconnect();
    };
    LoopbackClient client(Start(s));
    // What the stop check does, as fast as it can, for as long as the reader reads.
    std::thread stopCheck([&] {
        while (!finished) {
            auto list = s.LockList();
            for (Context* c : list) c->IO().InputBufferIsEmpty();
        }
    });
    auto word = [](std::uint32_t i) {
        Bytes b(4);
        std::memcpy(b.data(), &i, 4);
        return b;
    };
    try {  // a send fails once the reader has given up; its outcome says why
        if (tc.pingPong) {
            for (std::uint32_t i = 0; i < tc.words && !finished; ++i) {
                client.Send(word(i));
                if (!client.Read(4, 10000)) break;
            }
        } else {
            Bytes chunk;
            for (std::uint32_t i = 0; i < tc.words; ++i) {
                const Bytes w = word(i);
                chunk.insert(chunk.end(), w.begin(), w.end());
                if (chunk.size() >= 64 * 4) {  // many small segments, each a chance to interleave
                    client.Send(chunk);
                    chunk.clear();
                }
            }
            client.Send(chunk);
        }
    } catch (const std::exception&) {
    }
    auto f = outcome.get_future();
    const bool ended = f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    finished = true;
    stopCheck.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(f.get(), "");
}

INSTANTIATE_TEST_SUITE_P(Input, StopCheckBesideReader,
                         ::testing::Values(BesideReaderCase{"Stream", false, 400000},
                                           BesideReaderCase{"PingPong", true, 20000}),
                         [](const ::testing::TestParamInfo<BesideReaderCase>& i) {
                             return i.param.name;
                         });
