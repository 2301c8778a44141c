// kvt-server as systemd runs it: the notify protocol on a socket of our own, and the log
// files reopened on SIGHUP while terminals talk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "database/FbAccess.h"
#include "database/FbScript.h"
#include "database/tests/DbTestSupport.h"
#include "program/ServerProgram.h"
#include "server/tests/ServerFixture.h"
#include "tests/support/ForwardingProxy.h"
#include "tests/support/ReservedPort.h"

using namespace testsupport;

extern char** environ;

namespace {

// The program as a child process with extra environment variables; killed if still running.
class ServerProcess {
public:
    ServerProcess(const std::string& home, const std::vector<std::string>& env) {
        const std::string out = home + "/stdout.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string err = home + "/stderr.txt";
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> vars = env;
        for (char** e = environ; *e; ++e) vars.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        const char* argv[] = {KVT_SERVER_PATH, "--headless", "--home",
                              home.c_str(),    "autostart",  nullptr};
        started_ = posix_spawn(&pid_, KVT_SERVER_PATH, &fa, nullptr, const_cast<char**>(argv),
                               envp.data()) == 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return started_; }
    void Signal(int sig) const { ::kill(pid_, sig); }
    // The exit status, or -1 when it did not end normally.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// An AF_UNIX datagram socket standing in for systemd's notify socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool Bound() const { return bound_; }
    // The next message, or "" when none came within the time.
    std::string Receive(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return {};
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

class Service : public ::testing::Test {
protected:
    void WriteIni(const std::string& port, const std::string& extra = "") {
        std::ofstream(home / "kvt-server.ini")
            << "[Settings]\nPort=" << port << "\nIPs=1\nIP1=127.0.0.1\n"
            << "[Database Settings]\nname=" << db.ConnectionName()
            << "\nuser=SYSDBA\ncharSet=UTF8\n"
            << extra;
    }
    std::string Printed() { return ReadFile((home / "stdout.txt").string()); }

    TestDatabase db{TestDatabase::Where::Embedded, TestDatabase::Content::SampleData};
    ScratchFolder scratch;
    const std::filesystem::path& home = scratch.Path();
};

}  // namespace

TEST_F(Service, NotifyMessagesArriveInOrder) {
    const testsupport::ReservedPort reserved;
    const std::uint16_t port = reserved.Port();
    WriteIni(std::to_string(port));
    NotifySocket notify((home / "notify").string());
    ASSERT_TRUE(notify.Bound());
    ServerProcess server(home.string(),
                         {"NOTIFY_SOCKET=" + (home / "notify").string(), "WATCHDOG_USEC=300000"});
    ASSERT_TRUE(server.Started());

    const std::string ready = notify.Receive(30000);
    EXPECT_EQ(ready, "READY=1\nSTATUS=Listening on 127.0.0.1:" + std::to_string(port));
    // The watchdog is fed from the main thread at half its interval (150 ms).
    for (int i = 0; i < 3; ++i) EXPECT_EQ(notify.Receive(5000), "WATCHDOG=1") << i;
    // With a terminal connected the tick runs and feeds the watchdog as well.
    TestTerminal t(port);
    t.Send(1, "PR", "karta");
    ASSERT_TRUE(t.ReadCmd("OK", 10000));
    EXPECT_EQ(notify.Receive(5000), "WATCHDOG=1");

    server.Signal(SIGTERM);
    std::string m;
    while ((m = notify.Receive(10000)) == "WATCHDOG=1") {
    }
    EXPECT_EQ(m, "STOPPING=1\nSTATUS=Shutting down");
    EXPECT_TRUE(t.ReadCmd("SD", 10000));
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(notify.Receive(200), "");  // nothing after STOPPING
}

TEST_F(Service, NotListeningUnderSystemdEndsWithFailure) {
    WriteIni("88a");  // no binding: the autostart is refused
    NotifySocket notify((home / "notify").string());
    ASSERT_TRUE(notify.Bound());
    ServerProcess server(home.string(), {"NOTIFY_SOCKET=" + (home / "notify").string()});
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_EQ(notify.Receive(1000), "STATUS=Not listening");  // and never READY=1
}

// Under systemd a settings file that cannot be read as written ends the program, even
// though the keys it could read would let it listen.
TEST_F(Service, AnUnusableSettingsFileUnderSystemdEndsWithFailure) {
    const testsupport::ReservedPort reserved;
    WriteIni(std::to_string(reserved.Port()), "this line is no setting\n");
    NotifySocket notify((home / "notify").string());
    ASSERT_TRUE(notify.Bound());
    ServerProcess server(home.string(), {"NOTIFY_SOCKET=" + (home / "notify").string()});
    ASSERT_TRUE(server.Started());
    const std::string first = notify.Receive(30000);
    if (first.rfind("READY=1", 0) == 0) server.Signal(SIGTERM);  // it listened: end it
    EXPECT_EQ(first, "STATUS=Settings file cannot be used");
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_NE(Printed().find("Settings file " + (home / "kvt-server.ini").string() +
                             " is not a settings file: line 9 is neither a section, a key in a "
                             "section nor a comment; it is not written at shutdown"),
              std::string::npos)
        << Printed();
}

// Rotation as logrotate does it: rename the files while terminals talk, then SIGHUP.
// Every line is in the old file or the new one, exactly once.
TEST_F(Service, SighupReopensTheLogsWithoutLosingALine) {
    const testsupport::ReservedPort reserved;
    const std::uint16_t port = reserved.Port();
    WriteIni(std::to_string(port), "[Log]\nLogClientCore=1\n");
    ServerProcess server(home.string(), {});
    ASSERT_TRUE(server.Started());
    LoopbackClient probe;
    ASSERT_TRUE(WaitFor([&] { return probe.Connect(port); }, 30000));
    probe.Close();

    constexpr int kTerminals = 4;
    constexpr int kPassages = 60;
    // Each terminal keeps its last passages until the reopen is seen, so that the new files
    // get lines however slowly the server runs; the ones before race with the rotation.
    constexpr int kAfterReopen = 5;
    std::atomic<int> answered{0};
    std::atomic<bool> failed{false}, reopened{false};
    std::vector<std::thread> terminals;
    for (int t = 0; t < kTerminals; ++t) {
        terminals.emplace_back([&, t] {
            TestTerminal terminal(port);
            for (int i = 0; i < kPassages && !failed; ++i) {
                if (i == kPassages - kAfterReopen) WaitFor([&] { return reopened.load(); }, 60000);
                terminal.Send(std::uint16_t(1 + t), "PR",
                              "karta-" + std::to_string(t) + "-" + std::to_string(i));
                if (!terminal.ReadCmd("OK", 10000)) failed = true;
                ++answered;
            }
        });
    }
    // Rotate in the middle of the traffic.
    ASSERT_TRUE(WaitFor([&] { return answered >= kTerminals * kPassages / 2; }, 60000));
    for (const char* name : {"server_log.txt", "device_log.txt", "errorlog.txt"}) {
        std::error_code ec;
        std::filesystem::rename(home / name, home / (std::string(name) + ".1"), ec);
    }
    server.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor(
        [&] { return Printed().find("zrServer :: Log files reopened") != std::string::npos; },
        10000));
    reopened = true;
    for (auto& t : terminals) t.join();
    ASSERT_FALSE(failed);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);

    const auto read = [&](const char* name) {
        return ReadFile((home / name).string()) +
               ReadFile((home / (std::string(name) + ".1")).string());
    };
    const std::string oldDevice = ReadFile((home / "device_log.txt.1").string());
    const std::string newDevice = ReadFile((home / "device_log.txt").string());
    EXPECT_NE(oldDevice.find("DB odeslal"), std::string::npos);  // both files got lines
    EXPECT_NE(newDevice.find("DB odeslal"), std::string::npos);
    const std::string device = read("device_log.txt");
    for (int t = 0; t < kTerminals; ++t)
        for (int i = 0; i < kPassages; ++i) {
            // Every passage's answer, the first (which registers) included.
            const std::string line = "] :: CallPrechod :: DB odeslal (OK|Příchod: karta-" +
                                     std::to_string(t) + "-" + std::to_string(i) + ")";
            const auto first = device.find(line);
            ASSERT_NE(first, std::string::npos) << line;
            EXPECT_EQ(device.find(line, first + 1), std::string::npos) << line;
        }
    const std::string newServer = ReadFile((home / "server_log.txt").string());
    EXPECT_NE(newServer.find(" :: zrServer :: Log files reopened"), std::string::npos);
    const std::string serverLog = read("server_log.txt");
    std::map<std::string, int> count;
    for (const std::string& line : Lines(serverLog)) {
        if (line.find("Connect start") != std::string::npos) ++count["connect"];
        if (line.find("Disconnect end") != std::string::npos) ++count["disconnect"];
    }
    // The four terminals and the probe, each connected and gone once.
    EXPECT_EQ(count["connect"], kTerminals + 1);
    EXPECT_EQ(count["disconnect"], kTerminals + 1);
}

namespace {

// GET path from the admin interface; the whole answer, or "" when none came within the time.
std::string AdminGet(std::uint16_t port, const std::string& path, const std::string& token,
                     int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    token + "\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                pollfd p{fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
                    answer.clear();  // no whole answer in time
                    break;
                }
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                answer.append(buffer, std::size_t(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

class ServiceFrozenDatabase : public ::testing::TestWithParam<int> {};

}  // namespace

// Two processes with one node name: the second ends at once, with a failure, and says on
// standard error and in its log whose the name is; the first serves on and, at its end,
// lets go of the name.
TEST(ServiceCluster, ASecondProcessOfANodeNameEndsWithFailureAndSaysWhy) {
    if (ServerPassword().empty())
        GTEST_SKIP() << "needs the Firebird server (KVT_FB_SERVER_PASSWORD)";
    TestDatabase db(TestDatabase::Where::Server, TestDatabase::Content::SampleData);
    db.Run(ReadTextFile(SourcePath("db/cluster.sql")));
    ScratchFolder first, second;
    const ReservedPort firstPort, secondPort;
    for (const auto& [home, port] :
         {std::pair(first.Path(), firstPort.Port()), std::pair(second.Path(), secondPort.Port())})
        std::ofstream(home / "kvt-server.ini")
            << "[Settings]\nPort=" << port << "\nIPs=1\nIP1=127.0.0.1\n"
            << "[Database Settings]\nname=" << db.Params().DatabasePath
            << "\nserverName=127.0.0.1\nport=3050\nuser=SYSDBA\npwd=" << ServerPassword()
            << "\ncharSet=UTF8\n[Cluster]\nNode=A\nLeaseSeconds=30\n";
    const auto holders = [&] {
        return db.Scalar("SELECT COUNT(*) FROM kvt_cluster_node WHERE node = 'A'");
    };
    ServerProcess one(first.Path().string(), {});
    ASSERT_TRUE(one.Started());
    ASSERT_TRUE(WaitFor([&] { return holders() == "1"; }, 30000));
    ServerProcess two(second.Path().string(), {});
    ASSERT_TRUE(two.Started());
    std::atomic<bool> ended{false};
    int status = -2;
    std::thread waiter([&] {
        status = two.Wait();
        ended = true;
    });
    if (!WaitFor([&] { return ended.load(); }, 30000)) two.Signal(SIGKILL);
    waiter.join();
    EXPECT_EQ(status, 1);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string said =
        "Cluster [A] :: another process holds the node name A: host " + std::string(host);
    const std::string stderrText = ReadFile((second.Path() / "stderr.txt").string());
    EXPECT_NE(stderrText.find("kvt-server: " + said), std::string::npos) << stderrText;
    const std::string log = ReadFile((second.Path() / "server_log.txt").string());
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(holders(), "1");
    one.Signal(SIGTERM);
    EXPECT_EQ(one.Wait(), 0);
    EXPECT_EQ(holders(), "0");
}

// A database server that stops answering (the network to it drops everything, the sockets
// stay open) must not hold the program still: the admin interface keeps answering, a
// terminal gets the outage answer within the operation timeout, everything works again after
// the thaw, and SIGTERM during a freeze ends the program with the cut passages counted.
TEST_P(ServiceFrozenDatabase, TheProgramStaysResponsiveAndEndsOnSigterm) {
    if (ServerPassword().empty())
        GTEST_SKIP() << "needs the Firebird server (KVT_FB_SERVER_PASSWORD)";
    TestDatabase db(TestDatabase::Where::Server, TestDatabase::Content::SampleData);
    ForwardingProxy proxy(3050);
    ScratchFolder scratch;
    const std::filesystem::path& home = scratch.Path();
    const ReservedPort terminals, admin;
    std::ofstream(home / "kvt-server.ini")
        << "[Settings]\nPort=" << terminals.Port() << "\nIPs=1\nIP1=127.0.0.1\n"
        << "[Database Settings]\nname=" << db.Params().DatabasePath
        << "\nserverName=127.0.0.1\nport=" << proxy.Port()
        << "\nuser=SYSDBA\npwd=" << ServerPassword()
        << "\ncharSet=UTF8\nconnectTimeout=2\noperationTimeout=4\n"
        << "shutdownSeconds=1\nattachments=" << GetParam() << "\n"
        << "[Admin]\nPort=" << admin.Port() << "\nToken=tajne-123-a-dost-dlouhy-token\n";
    ServerProcess server(home.string(), {});
    ASSERT_TRUE(server.Started());
    LoopbackClient probe;
    ASSERT_TRUE(WaitFor([&] { return probe.Connect(terminals.Port()); }, 30000));
    probe.Close();
    // The admin interface starts right after the terminals' port.
    ASSERT_TRUE(WaitFor([&] { return probe.Connect(admin.Port()); }, 30000));
    probe.Close();
    TestTerminal t1(terminals.Port());
    t1.Send(1, "PR", "před");
    ASSERT_TRUE(t1.ReadCmd("OK", 20000));

    proxy.Freeze();
    t1.Send(1, "PR", "během");
    // While the passage waits, the main thread answers for the whole list, again and again.
    // The wait is longer than the program's own 5 s bound for the main thread, so that a main
    // thread that did not answer shows as its 503, apart from an HTTP thread that did not.
    for (int i = 0; i < 5; ++i) {
        const std::string devices =
            AdminGet(admin.Port(), "/devices", "tajne-123-a-dost-dlouhy-token", 8000);
        EXPECT_EQ(devices.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << devices;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Answered too; only its very first answer, should the freeze come before it, waits
    // for the probe's own timeout.
    EXPECT_FALSE(AdminGet(admin.Port(), "/health", "", 10000).empty());
    const auto outage = t1.ReadCmd("M", 30000);
    ASSERT_TRUE(outage);
    EXPECT_EQ(outage->data, "Prechod :: Nepovedlo se dotazat do Databaze");

    proxy.Thaw();
    ASSERT_TRUE(WaitFor(
        [&] {
            t1.Send(1, "PR", "po");
            const auto f = t1.Read(10000);
            return f && f->cmd == "OK";
        },
        60000));

    // Frozen again with terminals connected: SIGTERM ends the program, cutting the closing
    // passages that cannot reach the database, and says how many.
    TestTerminal t2(terminals.Port());
    t2.Send(2, "PR", "druhý");
    ASSERT_TRUE(t2.ReadCmd("OK", 20000));
    proxy.Freeze();
    server.Signal(SIGTERM);
    std::atomic<bool> ended{false};
    int status = -2;
    std::thread waiter([&] {
        status = server.Wait();
        ended = true;
    });
    // Its bound is shutdownSeconds + 5 s; more is allowed here for a slow machine.
    if (!WaitFor([&] { return ended.load(); }, 60000)) {
        proxy.Thaw();
        server.Signal(SIGKILL);
        waiter.join();
        FAIL() << "SIGTERM did not end a program whose database is frozen";
    }
    waiter.join();
    proxy.Thaw();
    EXPECT_EQ(status, 0);
    const std::string log = ReadFile((home / "server_log.txt").string());
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
        return n;
    };
    EXPECT_GE(count("zrServer :: Database :: not reachable :: "), 1u) << log;
    EXPECT_GE(count("zrServer :: Database :: answers again after "), 1u) << log;
    EXPECT_EQ(count("Ukonceni :: cas vyprsel, nezapsanych pruchodu do databaze: "), 1u) << log;
}

// A stop out of time may leave an attach over the network waiting inside the database
// library on a thread of its own. The program must then end past the library's global
// destructors, which would run under that thread: EndProcess does not return.
TEST(EndProcessFrozen, EndsAtOnceWhileAnAttachWaitsInTheLibrary) {
    if (ServerPassword().empty())
        GTEST_SKIP() << "needs the Firebird server (KVT_FB_SERVER_PASSWORD)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ForwardingProxy proxy(3050);
            proxy.Freeze();
            FbConnection link;
            try {
                link.Attach("127.0.0.1/" + std::to_string(proxy.Port()) + ":/frozen.fdb",
                            FbLogin{"SYSDBA", ServerPassword(), "UTF8", 1, true});
            } catch (const FbError&) {
                // Out of time: the attach's thread stays behind.
            }
            EndProcess(7);
            std::exit(3);  // returned: the destructors run under that thread
        },
        ::testing::ExitedWithCode(7), "");
}

INSTANTIATE_TEST_SUITE_P(Attachments, ServiceFrozenDatabase, ::testing::Values(0, 2),
                         [](const auto& info) {
                             return info.param ? std::string("Pool") : std::string("Own");
                         });
