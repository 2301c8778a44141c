// The load generator's building blocks: frame bytes, reassembly, echo answers of the
// terminal pool against a scripted peer on loopback, percentiles and the command line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Frames.h"
#include "tools/loadgen/Frame.h"
#include "tools/loadgen/Options.h"
#include "tools/loadgen/Stats.h"
#include "tools/loadgen/TerminalPool.h"

namespace {

using namespace loadgen;

// Checks the encoder once against the test helper and once against literal bytes, so an error
// shared by both encoders would still show.
TEST(LoadgenFrame, BytesMatchTheTerminalLayout) {
    Bytes out;
    AppendFrame(out, 3, 258, "PR", "karta 7");
    EXPECT_EQ(out, testsupport::Frame(3, 258, "PR", "karta 7"));
    out.clear();
    AppendFrame(out, 3, 258, "EO", "");
    // The length 7 covers what follows it: two bytes each for number, identifier and command, and
    // the end byte. Numbers are little-endian, so 258 (0x0102) appears as 02 01.
    EXPECT_EQ(out, (Bytes{0x07, 0x00, 0x03, 0x00, 0x02, 0x01, 0x45, 0x4F, 0xFF}));
}

TEST(LoadgenFrame, ReassemblesFramesSplitAnywhere) {
    Bytes stream = testsupport::Frame(1, 1000, "OK", "Příchod: karta 1");
    const Bytes second = testsupport::Frame(0, 1000, "EE", "");
    stream.insert(stream.end(), second.begin(), second.end());
    FrameReader reader;
    std::vector<Frame> frames;
    // Feeding one byte at a time puts a split at every possible place, including inside the length
    // field and inside a multi-byte character.
    for (std::uint8_t b : stream) {
        reader.Append(&b, 1);
        while (auto f = reader.Next()) frames.push_back(*f);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].number, 1);
    EXPECT_EQ(frames[0].id, 1000);
    EXPECT_EQ(frames[0].cmd, "OK");
    EXPECT_EQ(frames[0].data, "Příchod: karta 1");
    EXPECT_EQ(frames[0].end, 0xFF);
    EXPECT_EQ(frames[1].cmd, "EE");
    // Nothing may be left over after the last frame, or it would be read as the start of the next
    // one.
    EXPECT_EQ(reader.Buffered(), 0u);
}

// A length of 3 is below the 7 of a frame without data. All three announced bytes are present, so
// it is the length itself that is rejected and not a frame still waiting for input.
TEST(LoadgenFrame, ShortLengthBreaksTheStream) {
    FrameReader reader;
    const std::uint8_t bad[] = {0x03, 0x00, 0x01, 0x02, 0x03};
    reader.Append(bad, sizeof bad);
    EXPECT_FALSE(reader.Next().has_value());
    EXPECT_TRUE(reader.Broken());
}

TEST(LoadgenStats, NearestRankPercentiles) {
    LatencyRecorder r;
    // Added in descending order, so the percentiles come out right only if the recorder sorts.
    // With 100 samples, q 0.50 is rank 50, the 50 ms sample.
    for (int ms = 100; ms >= 1; --ms) r.Add(std::chrono::milliseconds(ms));
    EXPECT_DOUBLE_EQ(r.PercentileMs(0.50), 50.0);
    EXPECT_DOUBLE_EQ(r.PercentileMs(0.99), 99.0);
    EXPECT_DOUBLE_EQ(r.MaxMs(), 100.0);
    EXPECT_DOUBLE_EQ(LatencyRecorder().PercentileMs(0.5), 0.0);
}

// Covers string, integer and decimal values in insertion order, and the escaping of a quote and a
// line break.
TEST(LoadgenStats, JsonLineIsFlatAndEscaped) {
    JsonLine j;
    j.Add("mode", "relay");
    j.Add("passages", std::int64_t(12));
    j.Add("rate", 1.5, 1);
    j.Add("text", std::string("a\"b\n"));
    EXPECT_EQ(j.Text(), R"({"mode":"relay","passages":12,"rate":1.5,"text":"a\"b\n"})");
}

TEST(LoadgenOptions, RejectsWhatCannotRun) {
    EXPECT_THROW(ParseOptions({"--mode", "direct"}), UsageError);
    EXPECT_THROW(ParseOptions({"--mode", "fast"}), UsageError);
    EXPECT_THROW(ParseOptions({"--terminals", "0"}), UsageError);
    // 65000 plus 1000 terminals would run past 65535, the largest 16-bit identifier.
    EXPECT_THROW(ParseOptions({"--first-id", "65000", "--terminals", "1000"}), UsageError);
    EXPECT_THROW(ParseOptions({"--duration"}), UsageError);
    const Options o = ParseOptions({"--mode", "idle", "--terminals", "5", "--hold", "2"});
    EXPECT_EQ(o.mode, Mode::Idle);
    EXPECT_EQ(o.terminals, 5);
    EXPECT_DOUBLE_EQ(o.holdS, 2.0);
}

// A one-connection peer that plays the server's side from a script.
class ScriptedPeer {
public:
    // Binds to port 0, so the system picks a free port and getsockname reads it back. Listening
    // starts here, so a client can connect even before Accept is called.
    ScriptedPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedPeer() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_);
    }
    std::uint16_t Port() const { return port_; }

    void Accept() {
        fd_ = ::accept(listen_, nullptr, nullptr);
        // Receive gives up after five seconds, so a client that sends nothing fails the test
        // instead of hanging it.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void Send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), ssize_t(b.size())); }
    // Returns the next frame, reading more only when none is buffered; bytes beyond that frame
    // stay in reader_ for the next call. Empty on end of stream, error or timeout.
    std::optional<Frame> Receive() {
        for (;;) {
            if (auto f = reader_.Next()) return f;
            std::uint8_t buf[256];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            reader_.Append(buf, std::size_t(n));
        }
    }
    void Close() {
        ::close(fd_);
        // Keeps the destructor from closing the same descriptor a second time.
        fd_ = -1;
    }

private:
    int listen_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    FrameReader reader_;
};

// Notes what the pool reports; reason keeps only the latest close, and its being set serves as the
// end condition of a run.
class Recorder : public PoolHandler {
public:
    void OnRegistered(Terminal&, const Frame&, Clock::time_point) override { ++registered; }
    void OnFrame(Terminal&, const Frame& f, Clock::time_point) override { frames.push_back(f); }
    void OnClosed(Terminal&, CloseReason why, Clock::time_point) override { reason = why; }
    int registered = 0;
    std::vector<Frame> frames;
    std::optional<CloseReason> reason;
};

// The peer runs on its own thread: it takes "PR", sends the answer and an echo request, waits for
// the echo answer, sends one event and closes. The pool must report one registration, one frame
// and the close.
TEST(LoadgenPool, RegistersAnswersEchoWithoutCountingAndSeesTheClose) {
    ScriptedPeer peer;
    std::optional<Frame> first, echo;
    std::thread server([&] {
        peer.Accept();
        first = peer.Receive();
        peer.Send(testsupport::Frame(1, 1234, "OK", "Příchod: karta 0"));
        peer.Send(testsupport::Frame(1, 1234, "EE", ""));
        echo = peer.Receive();
        peer.Send(testsupport::Frame(2, 1234, "ZP", "udalost 1234"));
        peer.Close();
    });
    PoolConfig config;
    config.port = peer.Port();
    config.terminals = 1;
    config.firstId = 1234;
    config.setupTimeoutMs = 5000;
    Recorder rec;
    TerminalPool pool(config, rec);
    const bool done =
        pool.Run(Clock::now() + std::chrono::seconds(5), [&] { return rec.reason.has_value(); });
    // Joined before first and echo are read, because the server thread writes them.
    server.join();

    ASSERT_TRUE(done);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->number, 1);
    EXPECT_EQ(first->id, 1234);
    EXPECT_EQ(first->cmd, "PR");
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->cmd, "EO");
    EXPECT_EQ(echo->number, 1);  // the count so far, not advanced by the echo
    EXPECT_EQ(echo->id, 1234);
    EXPECT_EQ(rec.registered, 1);
    // Only "ZP" arrives here: "OK" went to OnRegistered, and the pool answered "EE" itself.
    ASSERT_EQ(rec.frames.size(), 1u);
    EXPECT_EQ(rec.frames[0].cmd, "ZP");
    EXPECT_EQ(*rec.reason, CloseReason::ByPeer);
    EXPECT_EQ(pool.Counters().echoRequests, 1);
    EXPECT_EQ(pool.Counters().closedByPeer, 1);
    // Only "PR" was numbered; the echo answer left the count at 1.
    EXPECT_EQ(pool.Terminals()[0].sentCount, 1);
}

// A server that closes every link during the hold (it was stopped) leaves no terminal to
// share its growth among: the idle run says so instead of a cost per terminal.
TEST(LoadgenIdle, AServerThatClosedEveryLinkGetsNoCostPerTerminal) {
    ScriptedPeer peer;
    std::thread server([&] {
        peer.Accept();
        // Answers with the identifier received, as the command line leaves the first identifier at
        // its default.
        if (const auto first = peer.Receive())
            peer.Send(testsupport::Frame(1, first->id, "OK", "Příchod: karta"));
        peer.Close();
    });
    // Runs the real program with this test process as the server to measure, so the pid is valid
    // and has figures to read. Stderr is discarded, so out holds standard output only.
    const std::string command = std::string(KVT_LOADGEN_PATH) +
                                " --mode idle --terminals 1 --hold 30 --json --port " +
                                std::to_string(peer.Port()) + " --server-pid " +
                                std::to_string(::getpid()) + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    // The program has ended by now, so the peer's accept and receive are over too.
    server.join();
    EXPECT_NE(out.find("\"still_open\":0"), std::string::npos) << out;
    EXPECT_EQ(out.find("rss_per_terminal_kib"), std::string::npos) << out;
    EXPECT_EQ(out.find("threads_per_terminal"), std::string::npos) << out;
    EXPECT_NE(out.find("the server closed every link"), std::string::npos) << out;
}

TEST(LoadgenPool, NobodyListeningCountsAConnectFailure) {
    std::uint16_t port;
    {
        ScriptedPeer closedAgain;  // a port that was free a moment ago
        // The peer's destructor closes the listening socket at the end of this block, and connects
        // to the port are then refused.
        port = closedAgain.Port();
    }
    PoolConfig config;
    config.port = port;
    config.terminals = 2;
    config.setupTimeoutMs = 2000;
    Recorder rec;
    TerminalPool pool(config, rec);
    // Ends as soon as both connects have failed; the three seconds only limit a run that goes
    // wrong.
    pool.Run(Clock::now() + std::chrono::seconds(3), [&] { return pool.SetupFinished(); });
    EXPECT_TRUE(pool.SetupFinished());
    EXPECT_EQ(pool.Counters().registered, 0);
    // One failure per terminal: the pool does not try again by itself.
    EXPECT_EQ(pool.Counters().connectFailures, 2);
}

}  // namespace
