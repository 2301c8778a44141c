// The terminal client and the kvt-terminal program against a small server on loopback that
// speaks through the same protocol engine as the real one.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/TcpServer.h"
#include "protocol/UCommunicationProtocol.h"
#include "tools/TerminalClient.h"

// posix_spawn takes the environment as an argument; RunTerminal hands over this process's own, so
// the program runs with the same variables as the test.
extern char** environ;

namespace {

using terminal::Direction;
using terminal::TerminalClient;

// Plain ASCII, so it can be looked for unchanged both in the frame that the program shows and in
// its error output.
const std::string kRefusal = "Bohuzel uz je s timto ID pripojen nekdo jiny";

// What the server does with each numbered frame.
enum class Reply { Answer, Silent, Refuse };

// A received frame copied by value, so that a test can look at it after Step has dropped the
// engine's own object.
struct Seen {
    std::uint16_t number;
    std::uint16_t id;
    std::string cmd;
    std::string data;
};

// The server side of the tests. Its handlers run on the server's threads while the test thread
// asks for Port and Frames; each connection has its own engine, so the numbering of frames starts
// afresh with each client.
class TinyServer {
public:
    // With echoOnConnect the server speaks first: an EE with that identifier goes out before any
    // frame is read. The handlers are set before SetActive(true), since a client may connect from
    // then on.
    explicit TinyServer(Reply reply, std::optional<std::uint16_t> echoOnConnect = std::nullopt)
        : reply_(reply), echoOnConnect_(echoOnConnect) {
        server_.OnConnect = [this](net::Context& c) {
            auto conn = std::make_unique<Conn>();
            // Sent while conn still owns the engine; after the move into SetData below, conn is
            // null.
            if (echoOnConnect_) conn->engine.Send_Msg(c.IO(), "", *echoOnConnect_, "EE");
            c.SetData(std::move(conn));
        };
        server_.OnExecute = [this](net::Context& c) { Step(c); };
        // Port 0 lets the system choose a free port, so tests running side by side don't collide;
        // Port() tells which one it became.
        server_.Bindings().push_back({"127.0.0.1", 0});
        server_.SetActive(true);
    }
    ~TinyServer() { server_.SetActive(false); }

    std::uint16_t Port() const { return server_.BoundPorts().at(0); }

    // The frames received so far, once there are at least n (or after a few seconds).
    std::vector<Seen> Frames(std::size_t n) {
        std::unique_lock lock(m_);
        // The outcome of the wait is not passed on: after 5 s the caller gets what there is,
        // perhaps fewer than n frames. Callers therefore assert the size before they index.
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
        // Copied while the lock is held, because a server thread may append at any time.
        return seen_;
    }

private:
    struct Conn : net::ContextData {
        TCommunicationProtocol engine;
    };

    // Handles at most one frame per call: receive, record, then react as reply_ says.
    void Step(net::Context& c) {
        TCommunicationProtocol& engine = static_cast<Conn*>(c.Data())->engine;
        TCommunicationProtocolDataPtr d;
        try {
            d = engine.Receive_Msg(c.IO(), 50);
        } catch (const net::ReadTimeoutError&) {
            // Silence is not an end: the connection stays open and a later call reads on.
            return;
        }
        // No frame and no timeout counts as the end of the connection.
        if (!d) {
            c.Disconnect();
            return;
        }
        {
            // Recorded before the reply goes out, so a client that already has its answer finds
            // its frame in Frames. The lock covers only the append and is not held while sending.
            std::lock_guard lock(m_);
            seen_.push_back({d->MsgNumber, d->IDperiferie, d->cmd, d->MsgData});
        }
        cv_.notify_all();
        // Echo frames are recorded but get no reply in any mode. Otherwise the client's EO to our
        // EE would itself be answered with an OK and upset the expected order.
        if (d->cmd == "EE" || d->cmd == "EO") return;
        switch (reply_) {
            case Reply::Answer:
                // Only the identifier is taken over from the request. The number comes from this
                // connection's engine: the first answer is expected as 1, the second as 2.
                engine.Send_Msg(c.IO(), "re: " + d->MsgData, d->IDperiferie, "OK");
                break;
            case Reply::Refuse:
                // The reason goes out before the close, so that the client can still read it and
                // report it.
                engine.Send_Msg(c.IO(), kRefusal, d->IDperiferie, "M");
                c.IO().CloseGracefully();
                c.Disconnect();
                break;
            case Reply::Silent:
                break;
        }
    }

    const Reply reply_;
    const std::optional<std::uint16_t> echoOnConnect_;
    // Guards seen_, which the server's threads fill and the test thread reads.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    net::TcpServer server_;  // last: its threads stop before the members above go
};

// Collects the lines that the client shows, as the program would print them.
class Shown {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the client.
    // The tests declare it before the client, which is therefore destroyed first.
    TerminalClient::FrameHandler Handler() {
        return [this](Direction dir, const TCommunicationProtocolData& d) {
            std::lock_guard lock(m_);
            // Turned into text at once, because the frame is only lent for the length of the call.
            lines_.push_back(terminal::FormatFrame(dir, d));
        };
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// A filter for WaitFor: an echo frame that arrives in between does not end the wait for an answer.
bool NotEcho(const TCommunicationProtocolData& d) {
    return !terminal::IsEcho(d);
}

// The code stays -1 when the program could not be started, was ended by a signal or ran out of
// time. A real exit status is 0 to 255, so -1 can't pass for an expected one.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// A file that can't be opened gives an empty string, as when the program never started and left no
// output.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with the given arguments and standard input; killed after 10 s.
Outcome RunTerminal(const std::vector<std::string>& args, const std::string& input = "") {
    // The process id keeps parallel test processes apart, the counter the runs within one process.
    static std::atomic<int> runs{0};
    const std::string base = ::testing::TempDir() + "kvt-terminal-" + std::to_string(::getpid()) +
                             "-" + std::to_string(runs++);
    const std::string in = base + ".in", out = base + ".out", err = base + ".err";
    // The temporary stream is closed at the end of this statement, so the whole input is on disk
    // before the program opens it.
    std::ofstream(in) << input;

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Files instead of pipes: the program can write any amount without blocking, though nobody
    // reads until it has ended, and its standard input ends by itself.
    posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{KVT_TERMINAL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, which must not change or go before the spawn. The list
    // has to end with a null pointer.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Returns an error number directly, 0 for success; the program is started by its path, without
    // a search.
    const int rc = posix_spawn(&pid, KVT_TERMINAL_PATH, &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);

    Outcome result;
    if (rc == 0) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t done = 0;
        // With WNOHANG, waitpid gives 0 while the program still runs, so the loop can look at the
        // clock every 5 ms. The process id or -1 ends it.
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Out of time: the second waitpid collects the killed process so that it doesn't remain as
        // a zombie, and the code stays -1.
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else if (done == pid && WIFEXITED(status)) {
            result.code = WEXITSTATUS(status);
        }
    }
    // Read only after the program has ended, so the output is complete.
    result.out = Slurp(out);
    result.err = Slurp(err);
    for (const auto& f : {in, out, err}) ::unlink(f.c_str());
    return result;
}

// A script file that lives as long as the object.
class ScriptFile {
public:
    // The name holds only the process id, so one process may have just one such object at a time;
    // the tests keep each in a block of its own.
    explicit ScriptFile(const std::string& text)
        : path_(::testing::TempDir() + "kvt-terminal-script-" + std::to_string(::getpid())) {
        std::ofstream(path_) << text;
    }
    ~ScriptFile() { ::unlink(path_.c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// What a server sends is shown, never obeyed: a command byte such as 0x9B (a terminal's
// control sequence introducer) or data that reorders or splits the line comes out escaped.
TEST(TerminalOutput, FramesThatCouldShapeTheScreenAreShownEscaped) {
    // The first case is the counterpart of the others: an ordinary accented letter must pass
    // unchanged. A command that needs escaping is also put in quotes, while OK stands bare.
    const struct {
        const char* cmd;
        const char* data;
        const char* shown;
    } cases[] = {
        {"OK", "Jan Nov\u00e1k", "<- [#4 id=7] OK \"Jan Nov\u00e1k\""},
        {"\u009b", "2J", "<- [#4 id=7] \"\\u009B\" \"2J\""},
        {"OK", "a\u202eb", "<- [#4 id=7] OK \"a\\u202Eb\""},
        {"OK", "a\u2028b\u0085c", "<- [#4 id=7] OK \"a\\u2028b\\u0085c\""},
        {"OK", "\"\\\t", "<- [#4 id=7] OK \"\\\"\\\\\\t\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        TCommunicationProtocolData d;
        d.MsgNumber = 4;
        d.IDperiferie = 7;
        d.cmd = c.cmd;
        d.MsgData = c.data;
        d.Fkonec = 0xFF;
        EXPECT_EQ(terminal::FormatFrame(terminal::Direction::Received, d), c.shown);
    }
}

TEST(TerminalClient, NumbersFramesFromOneWithItsIdentifierAndShowsEachAnswerAfterItsFrame) {
    TinyServer server(Reply::Answer);
    Shown shown;
    TerminalClient client(7, shown.Handler());
    client.Connect("127.0.0.1", server.Port(), 2000);

    client.Send("PR", "karta 123");
    // Each answer is awaited before the next frame is sent; that fixes the order of the lines
    // compared at the end.
    EXPECT_EQ(client.WaitFor(NotEcho, 3000)->MsgData, "re: karta 123");
    client.Send("PR", "Příchod");
    EXPECT_EQ(client.WaitFor(NotEcho, 3000)->MsgData, "re: Příchod");

    const auto seen = server.Frames(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].number, 1);
    EXPECT_EQ(seen[0].id, 7);
    EXPECT_EQ(seen[0].cmd, "PR");
    EXPECT_EQ(seen[1].number, 2);
    EXPECT_EQ(seen[1].id, 7);
    EXPECT_EQ(seen[1].data, "Příchod");

    client.Close();
    // Closing from our own side must not count as a close by the server.
    EXPECT_FALSE(client.ClosedByPeer());
    EXPECT_EQ(shown.Lines(), (std::vector<std::string>{
                                 R"(-> [#1 id=7] PR "karta 123")",
                                 R"(<- [#1 id=7] OK "re: karta 123")",
                                 R"(-> [#2 id=7] PR "Příchod")",
                                 R"(<- [#2 id=7] OK "re: Příchod")",
                             }));
}

TEST(TerminalClient, AnswersAnEchoRequestWithItsIdentifierWithoutUsingANumber) {
    TinyServer server(Reply::Answer, 4321);
    Shown shown;
    TerminalClient client(7, shown.Handler());
    client.Connect("127.0.0.1", server.Port(), 2000);

    // Waiting for the EE before sending makes the order certain: the EO is expected at the server
    // ahead of the PR.
    client.WaitFor([](const auto& d) { return d.cmd == "EE"; }, 3000);
    client.Send("PR", "x");
    client.WaitFor(NotEcho, 3000);

    const auto seen = server.Frames(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cmd, "EO");
    EXPECT_EQ(seen[0].id, 4321);
    EXPECT_EQ(seen[0].number, 0);  // echo frames carry the count without raising it
    EXPECT_EQ(seen[1].number, 1);
    EXPECT_EQ(seen[1].id, 7);

    const auto lines = shown.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "<- EE [#0 id=4321]");
    EXPECT_EQ(lines[1], "-> EO [#0 id=4321]");
}

TEST(TerminalProgram, OnceAndStandardInputPrintFramesAndExitZero) {
    {
        TinyServer server(Reply::Answer);
        // With --once the frame comes from the arguments, and the program ends after its answer.
        const auto r = RunTerminal(
            {"--id", "9", "--port", std::to_string(server.Port()), "--once", "PR", "karta 1234"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Contains(r.out,
                             "-> [#1 id=9] PR \"karta 1234\"\n"
                             "<- [#1 id=9] OK \"re: karta 1234\"\n"))
            << r.out;
    }
    {
        TinyServer server(Reply::Answer);
        // The input has a comment, an empty line, a good line, a bad one and another good one. The
        // bad line is reported and the run goes on, still ending with 0.
        const auto r = RunTerminal(
            {"--id", "9", "--port", std::to_string(server.Port()), "--hex", "--linger", "5000"},
            "# a comment\n\nPR one\nxyz bad line\nPR two words\n");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Contains(r.out,
                             "-> [#1 id=9] PR \"one\"\n"
                             "   0A 00 01 00 09 00 50 52 6F 6E 65 FF\n"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "<- [#2 id=9] OK \"re: two words\"")) << r.out;
        // The comment and the empty line count too: the bad line is the fourth of the input,
        // though only the second with content.
        EXPECT_TRUE(Contains(r.err, "line 4:")) << r.err;
        const auto seen = server.Frames(2);
        ASSERT_EQ(seen.size(), 2u);
        // The rejected line used up no number, so the next frame follows 1 with 2.
        EXPECT_EQ(seen[1].number, 2);
        EXPECT_EQ(seen[1].data, "two words");
    }
    {
        TinyServer server(Reply::Answer, 4321);
        // Expecting EE first holds the PR back until the echo is over, so the four lines can be
        // checked as one unbroken piece of output.
        ScriptFile script("expect EE\nwait 1\nPR one\nexpect OK\n");
        const auto r = RunTerminal(
            {"--id", "9", "--port", std::to_string(server.Port()), "--script", script.Path()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Contains(r.out,
                             "<- EE [#0 id=4321]\n"
                             "-> EO [#0 id=4321]\n"
                             "-> [#1 id=9] PR \"one\"\n"
                             "<- [#1 id=9] OK \"re: one\"\n"))
            << r.out;
    }
}

TEST(TerminalProgram, ExitCodesTellUsageRefusedPortServerCloseAndTimeout) {
    // An identifier has 16 bits, so 65535 is the largest and 70000 is a usage error.
    EXPECT_EQ(RunTerminal({"--id", "70000"}).code, 2);
    {
        ScriptFile script("PR fine\nABC not a command\n");
        // The first line is valid, yet the bad second one stops the run with 2 and not 3: the
        // script is checked as a whole beforehand.
        const auto r = RunTerminal({"--id", "1", "--port", "1", "--script", script.Path()});
        EXPECT_EQ(r.code, 2);  // refused before any attempt to connect
        EXPECT_TRUE(Contains(r.err, script.Path() + ":2:")) << r.err;
    }

    {
        // Bound but not listening: a connect is refused, and the port stays ours meanwhile.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        // The port stays 0 from the initialisation above, so bind picks a free one; getsockname
        // then tells which, in network byte order.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const auto r = RunTerminal(
            {"--id", "1", "--port", std::to_string(ntohs(a.sin_port)), "--once", "PR", ""});
        ::close(fd);
        EXPECT_EQ(r.code, 3) << r.err;
    }
    {
        TinyServer server(Reply::Refuse);
        const auto r =
            RunTerminal({"--id", "5", "--port", std::to_string(server.Port()), "--hello", "PR"});
        // A close by the server gives 4. The reason is expected twice: as a frame in the output
        // and in the error text.
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_TRUE(Contains(r.out, "<- [#1 id=5] M \"" + kRefusal + "\"")) << r.out;
        EXPECT_TRUE(Contains(r.err, kRefusal)) << r.err;
    }
    {
        // The server reads the frame and keeps the connection open, so only the program's own
        // timeout can end the wait, with 5 rather than 4.
        TinyServer server(Reply::Silent);
        const auto r = RunTerminal({"--id", "1", "--port", std::to_string(server.Port()),
                                    "--timeout", "300", "--once", "PR", "x"});
        EXPECT_EQ(r.code, 5) << r.err;
    }
}
