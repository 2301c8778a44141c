/*
 * Checks how the server program starts, runs and ends, partly with a ServerApplication inside the
 * test process and partly with the headless program started as a child. The Startup fixture gives
 * a test its own home folder, where it writes kvt-server.ini beforehand and reads the settings,
 * logs and captured output afterwards. In-process tests call Start and then Shutdown, and deliver
 * posted events or pump the event loop where they wait for log lines. Child tests go through
 * SpawnProgram, talk to the port as terminals, send SIGTERM and collect the exit status before
 * they read the files.
 */
#include <QCoreApplication>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "app/ServerApplication.h"
#include "database/FbScript.h"
#include "database/tests/DbTestSupport.h"
#include "server/tests/ServerFixture.h"
#include "tests/support/FixedLogClock.h"
#include "tests/support/ReservedPort.h"

using namespace testsupport;
namespace fs = std::filesystem;

// POSIX leaves the declaration of environ to the program; it is passed to posix_spawn so that the
// child gets this process's environment.
extern char** environ;

namespace {

class Startup : public ::testing::Test {
protected:
    // A test that stops at a failed assertion leaves no program running behind it: it would
    // hold the test's output open and its database file.
    void TearDown() override {
        // With WNOHANG, 0 means that the child is still running. If the test has already collected
        // it, waitpid returns -1 and nothing is killed. The check for a positive number matters
        // because waitpid takes 0 to mean any child of the process group.
        if (spawned_ > 0 && ::waitpid(spawned_, nullptr, WNOHANG) == 0) {
            ::kill(spawned_, SIGKILL);
            ::waitpid(spawned_, nullptr, 0);
        }
    }
    std::string Ini() { return ReadFile((home / "kvt-server.ini").string()); }
    void WriteIni(const std::string& text) {
        std::ofstream f(home / "kvt-server.ini", std::ios::binary);
        f << text;
    }
    // One complete run within the test process. Whether the server was active is noted between
    // Start and Shutdown, since the application is gone when the caller looks.
    void RunOnce(const std::vector<std::string>& args = {}) {
        ServerApplication app(home.string() + "/", "kvt-server.ini");
        app.Start(args);
        started = app.DM().zrServer().Active();
        app.Shutdown();
    }
    // Starts the headless program on this home folder, its standard output in stdout.txt,
    // and waits until it listens on port.
    void SpawnProgram(std::uint16_t port, pid_t& pid) {
        const std::string out = (home / "stdout.txt").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The file is opened in the child as descriptor 1, so its output goes to the file while
        // the test keeps its own. O_TRUNC drops what an earlier run left there.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string homeArg = home.string();
        // The list must end with nullptr. The cast below is needed because posix_spawn takes
        // pointers to non-const char, though it does not change the strings.
        const char* argv[] = {KVT_SERVER_PATH, "--headless", "--home",
                              homeArg.c_str(), "autostart",  nullptr};
        const int rc =
            posix_spawn(&pid, KVT_SERVER_PATH, &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns the error number itself and does not set errno.
        ASSERT_EQ(rc, 0);
        // Noted before the wait below, so that TearDown finds the child even if it does not listen
        // in time.
        spawned_ = pid;
        // Connecting is the test for readiness, tried for up to 15 seconds. The probe is closed
        // again so that it does not stay on as a connected client.
        LoopbackClient probe;
        ASSERT_TRUE(WaitFor([&] { return probe.Connect(port); }, 15000));
        probe.Close();
    }
    // Must stay declared before home, which is a reference into it: members are initialised in the
    // order of their declaration.
    ScratchFolder scratch;
    const std::filesystem::path& home = scratch.Path();
    bool started = false;
    pid_t spawned_ = 0;
};

}  // namespace

TEST(CommandLine, AutostartRules) {
    // Case does not matter, a leading slash or backslash is allowed but a dash is not, and
    // whatever follows the equals sign is ignored: "autostart=" counts as much as "/autostart=1".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"autostart", true},  {"AUTOSTART", true},   {"/autostart=1", true},
        {"autostart=", true}, {"-autostart", false}, {"--autostart=1", false},
        {"port=9000", false}, {"", false},           {"\\AutoStart=x", true}};
    for (const auto& [arg, want] : cases)
        EXPECT_EQ(ServerApplication::WantsAutostart({"x", arg}), want) << arg;
}

TEST_F(Startup, FirstStartWritesTheSettingsFile) {
    RunOnce();
    // The expected pieces span several lines, so they check the order of the keys within a section
    // as well as their values.
    const std::string ini = Ini();
    for (const std::string want :
         {"[Settings]\nPort=8800\n", "IPs=0\n", "Host=\n", "[Placement]\nTop=200\nLeft=0\n",
          "[Database Settings]\nname=\nuser=\ncharSet=\nserverName=\nport=0\n"})
        EXPECT_NE(ini.find(want), std::string::npos) << want << "\n" << ini;
    // The password, the log switches and the ignored exceptions are not set here, and the written
    // file must not mention them.
    for (const std::string absent : {"pwd", "[Log]", "IgnoredException"})
        EXPECT_EQ(ini.find(absent), std::string::npos) << absent;
}

TEST_F(Startup, StaleAddressesPasswordAndPort) {
    const ReservedPort reserved;
    const std::string port = std::to_string(reserved.Port());
    WriteIni("[settings]\r\nport=" + port +
             "\r\nIPs=2\r\nIP1=127.0.0.1\r\nIP2=192.0.2.77\r\n"
             "[Database Settings]\r\npwd=tajne heslo\r\n; kept\r\n");
    RunOnce({"port=9100", "autostart"});
    EXPECT_TRUE(started);
    const std::string ini = Ini();
    EXPECT_NE(ini.find("[settings]\r\nport=" + port + "\r\n"), std::string::npos)
        << ini;  // the argument did nothing
    EXPECT_NE(ini.find("IPs=1\r\n"), std::string::npos);
    EXPECT_NE(ini.find("IP2=192.0.2.77\r\n"), std::string::npos);  // left, and not read
    EXPECT_NE(ini.find("pwd=tajne heslo\r\n"), std::string::npos);
    EXPECT_NE(ini.find("; kept\r\n"), std::string::npos);
    // A second start reads what the first one wrote, which shows that the password survives a full
    // round of reading and saving.
    RunOnce();
    EXPECT_NE(Ini().find("pwd=tajne heslo\r\n"), std::string::npos);
}

// A port that is no number, or none that a terminal could reach, is refused by name: 0
// would listen on a port of the system's choosing and 70000 on 4464.
TEST_F(Startup, BadPortLeavesNoBinding) {
    // 0x1F90 is 8080 and would be in range, but a port has to be written in decimal, although
    // other integer settings may be hexadecimal.
    for (const std::string port : {"88a", "0", "70000", "65536", "-1", "0x1F90"}) {
        SCOPED_TRACE(port);
        WriteIni("[Settings]\nPort=" + port + "\nIPs=1\nIP1=127.0.0.1\n");
        ServerApplication app(home.string() + "/", "kvt-server.ini");
        app.Start({"autostart"});
        EXPECT_TRUE(app.DM().zrServer().Bindings().empty());
        EXPECT_FALSE(app.DM().zrServer().Active());
        // Delivers the events posted during Start without running the event loop; the log is read
        // straight after it.
        QCoreApplication::sendPostedEvents();
        std::vector<std::string> texts;
        for (int i = 0; i < app.Log.Count(); ++i) texts.push_back(app.Log.At(i).text);
        // Stops the test here if lines are missing, because texts[0] and texts[1] are used next.
        ASSERT_GE(texts.size(), 3u);
        EXPECT_NE(texts[0].find(" :: BoundIPtoServer :: Server not bounded IP"), std::string::npos);
        EXPECT_NE(texts[1].find(" :: [Settings] Port '" + port + "' in " + home.string() +
                                "/kvt-server.ini is not a port number (1 to 65535)"),
                  std::string::npos)
            << texts[1];
        // This line is searched for at any position, while the first two must come in their order.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
            return t.find("Can't start server until you select at least one IP") !=
                   std::string::npos;
        }));
        app.Shutdown();
    }
}

// The three log files are the owner's to write and his group's to read, whatever the
// umask lets through.
TEST_F(Startup, LogFilesAreCreatedForTheOwnerAndHisGroupOnly) {
    // With a umask of 0 the files show the mode the program asked for. Under the common 022, a
    // request for 0666 would come out as 0644 and part of the mistake would be hidden. The umask
    // belongs to the whole process, so it is put back after the block.
    const mode_t previous = ::umask(0);
    {
        ServerApplication app(home.string() + "/", "kvt-server.ini");
        // No Start is needed: construction and one handled exception are enough for all three
        // files to exist.
        app.HandleException(">frmMain", std::runtime_error("x"));
    }
    ::umask(previous);
    for (const char* name : {"server_log.txt", "device_log.txt", "errorlog.txt"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat((home / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// A settings file that cannot serve is named with the reason, on standard error and in the
// log, and the program goes on with the defaults. Only a missing file that the program
// writes itself is a first start.
TEST_F(Startup, ASettingsFileThatCannotServeIsNamedWithTheReason) {
    const auto write = [](const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    };
    const struct {
        const char* what;
        // Puts the case's file, folder or nothing at the given path, inside a folder that has just
        // been made.
        std::function<void(const fs::path&)> make;
        bool written;  // the program's own file, written back at shutdown
        // The text that follows the file's path in the message; nullptr means that no message may
        // appear.
        const char* reason;
        // Whether SettingsProblem() must have text. A first start has a reason to report but is no
        // problem.
        bool problem;
    } cases[] = {
        {"missing in the home folder: a first start", [](const fs::path&) {}, true,
         " does not exist: default settings used; the file is written at shutdown", false},
        {"missing where --settings points", [](const fs::path&) {}, false, " does not exist", true},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, true,
         " is a folder, not a file; it is not written at shutdown", true},
        {"unreadable",
         [&](const fs::path& p) {
             write(p, "[Settings]\nPort=9000\n");
             fs::permissions(p, fs::perms::none);
         },
         false, " cannot be read (Permission denied)", true},
        {"garbage",
         [&](const fs::path& p) {
             // The length is given because the bytes include zeros, where a plain literal would
             // end. The literal is split after \x7F because the E of ELF is a hexadecimal digit
             // and would be read as part of the escape.
             write(p, std::string("\x7F"
                                  "ELF\x02\x01\0\0",
                                  8));
         },
         true,
         " is not a settings file: line 1 is neither a section, a key in a section nor a "
         "comment; it is not written at shutdown",
         true},
        {"a key outside any section",
         [&](const fs::path& p) { write(p, "; ok\nPort=9000\n[Settings]\nIPs=0\n"); }, false,
         " is not a settings file: line 2 is neither a section, a key in a section nor a "
         "comment",
         true},
        {"a line without a key", [&](const fs::path& p) { write(p, "[Settings]\nPort 9000\n"); },
         true,
         " is not a settings file: line 2 is neither a section, a key in a section nor a "
         "comment; it is not written at shutdown",
         true},
        {"a good file",
         [&](const fs::path& p) {
             // A UTF-8 byte order mark, a comment, a blank line and spaces around the equals sign
             // are all acceptable in a good file.
             write(p, "\xEF\xBB\xBF[Settings]\r\n; c\r\n\r\nPort = 9000\r\n");
         },
         true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Root reads any file: the unreadable case needs another user.
        if (std::string(c.what) == "unreadable" && ::geteuid() == 0) continue;
        const fs::path place = home / "case";
        // A fresh folder for each case: what the previous case left there, such as a folder in
        // place of the file, would change the outcome.
        fs::remove_all(place);
        fs::create_directory(place);
        const fs::path file = place / "kvt-server.ini";
        c.make(file);
        // Empty for a missing file or a folder; the comparison at the end is made only where there
        // is a regular file.
        const std::string before = fs::is_regular_file(file) ? ReadFile(file.string()) : "";
        std::ostringstream err;
        // Standard error is caught in err for the length of the case. The old buffer must return
        // before err goes out of scope, or std::cerr would be left with a dangling pointer; the
        // inner block ends the application before that.
        std::streambuf* const old = std::cerr.rdbuf(err.rdbuf());
        std::vector<std::string> texts;
        std::string problem;
        {
            // The program's own file is given by its bare name and found in the home folder; a
            // file as named by --settings is given by its full path and is not saved at shutdown.
            ServerApplication app(place.string() + "/",
                                  c.written ? std::string("kvt-server.ini") : file.string());
            app.SaveSettingsOnShutdown = c.written;
            app.Start({});
            QCoreApplication::sendPostedEvents();
            for (int i = 0; i < app.Log.Count(); ++i) texts.push_back(app.Log.At(i).text);
            problem = app.SettingsProblem();
            app.Shutdown();
        }
        std::cerr.rdbuf(old);
        const std::string named = "Settings file " + file.string();
        if (!c.reason) {
            EXPECT_EQ(err.str().find("Settings file"), std::string::npos) << err.str();
            EXPECT_TRUE(problem.empty());
            // The good file may be rewritten at shutdown, so it skips the check for unchanged
            // contents below.
            continue;
        }
        const std::string line = named + c.reason;
        // The line end is part of the search, so nothing may follow the reason. For a --settings
        // file this proves that the remark about shutdown is absent.
        EXPECT_NE(err.str().find("kvt-server: " + line + "\n"), std::string::npos) << err.str();
        ASSERT_FALSE(texts.empty());
        EXPECT_NE(texts[0].find(" :: " + line), std::string::npos) << texts[0];
        EXPECT_EQ(!problem.empty(), c.problem);
        // A file that was there is left as it was found.
        if ((!c.written || c.problem) && fs::is_regular_file(file)) {
            EXPECT_EQ(ReadFile(file.string()), before);
        } else if (c.written && !c.problem) {
            // Of the cases that get this far, only the first start comes here: the missing file
            // must have been created by Shutdown.
            EXPECT_TRUE(fs::is_regular_file(file));
        }
    }
}

// The headless program as a process: autostart, a terminal, SIGTERM.
TEST_F(Startup, HeadlessProgramServesAndShutsDownInOrder) {
    TestDatabase db(TestDatabase::Where::Embedded, TestDatabase::Content::SampleData);
    const testsupport::ReservedPort reserved;
    const std::uint16_t port = reserved.Port();
    // Both core logs are switched on, so the search for the password at the end covers what they
    // write too.
    WriteIni(
        "[Settings]\nPort=" + std::to_string(port) +
        "\nIPs=1\nIP1=127.0.0.1\n[Database Settings]\nname=" + db.ConnectionName() +
        "\nuser=SYSDBA\npwd=heslo-123\ncharSet=UTF8\n[Log]\nLogClientCore=1\nLogDatabaseCore=1\n");
    const std::string out = (home / "stdout.txt").string();
    pid_t pid = 0;
    // An ASSERT inside a helper returns from the helper alone; this wrapper makes its failure stop
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(SpawnProgram(port, pid));
    TestTerminal t(port);
    t.Send(3, "PR", "Jan Novák");
    auto f = t.Read(5000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, "OK");
    EXPECT_EQ(f->data, "Příchod: Jan Novák");

    ::kill(pid, SIGTERM);
    // The terminal is still connected when the signal arrives, so it must get the SD command first
    // and then see the connection close.
    f = t.ReadCmd("SD", 10000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, 10);
    EXPECT_TRUE(t.WaitClosed(10000));
    int status = 0;
    // Waits for the end of the process, after which its log files are complete. It also collects
    // the child, so TearDown finds nothing to kill.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first; death by
    // the signal itself would fail here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string ini = Ini();
    EXPECT_NE(ini.find("[Placement]"), std::string::npos);
    // The password must stay in the settings file, whereas the loop further down makes sure that
    // it is in neither the logs nor the output.
    EXPECT_NE(ini.find("pwd=heslo-123"), std::string::npos);
    const std::string serverLog = ReadFile((home / "server_log.txt").string());
    for (const std::string want :
         {" :: zrServer :: Server started",
          "] ######################## zrTCPserver component Connect start",
          " :: zrServer :: Nelze vypnout :: pocet pripojenych klientu: 1 :: IO Handlers: 0",
          "zrTCPserver component Disconnect end ["})
        EXPECT_NE(serverLog.find(want), std::string::npos) << want;
    // The end goes on to stop the server with its terminals connected.
    EXPECT_EQ(serverLog.find("Server not stopped"), std::string::npos) << serverLog;
    const std::string printed = ReadFile(out);
    EXPECT_NE(printed.find(" :: DM :: zrServer :: Server started"), std::string::npos);
    EXPECT_NE(printed.find(" :: DM unset enviroment"), std::string::npos);
    for (const std::string file : {"server_log.txt", "device_log.txt", "stdout.txt"})
        EXPECT_EQ(ReadFile((home / file).string()).find("heslo-123"), std::string::npos) << file;
    // The journal has the passage and the end of the connection.
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM system_prechody WHERE device_id = 3"), "2")
        << ReadFile((home / "device_log.txt").string());
}

// SIGTERM with a few hundred terminals connected: the program ends, every terminal gets the
// disconnect demand and every closing passage reaches the journal. The time allowed for the
// closing passages is generous, so a slow machine cuts none of them. With an attachment per
// terminal and with a pool shared by all.
class StartupSigterm : public Startup, public ::testing::WithParamInterface<const char*> {};

TEST_P(StartupSigterm, WithManyTerminalsJournalsEveryClosingPassage) {
    constexpr int kTerminals = 300;
    TestDatabase db(TestDatabase::Where::Embedded, TestDatabase::Content::SampleData);
    const testsupport::ReservedPort reserved;
    const std::uint16_t port = reserved.Port();
    // The parameter is appended last so that its attachments line falls into [Database Settings],
    // the section still open at that point. It brings its own line end.
    WriteIni("[Settings]\nPort=" + std::to_string(port) +
             "\nIPs=1\nIP1=127.0.0.1\n[Database Settings]\nname=" + db.ConnectionName() +
             "\nuser=SYSDBA\ncharSet=UTF8\nmaxOperations=4\nshutdownSeconds=600\n" + GetParam());
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(SpawnProgram(port, pid));
    std::vector<std::unique_ptr<TestTerminal>> terminals;
    for (int i = 0; i < kTerminals; ++i) {
        // Kept alive in the vector, because the terminals must still be connected when the signal
        // is sent.
        terminals.push_back(std::make_unique<TestTerminal>(port));
        // All requests are sent before any answer is read, so the server has many of them in hand
        // at once. The device numbers run from 2000 to 2299.
        terminals.back()->Send(std::uint16_t(2000 + i), "PR", "karta");
    }
    // Waiting for every OK makes sure that the server has dealt with all 300 arrivals before
    // SIGTERM.
    for (auto& t : terminals) ASSERT_TRUE(t->ReadCmd("OK", 30000));

    ::kill(pid, SIGTERM);
    // Missing demands are counted, not asserted one by one, so a failure shows how many terminals
    // were left out and the program's end is still awaited.
    int demands = 0;
    for (auto& t : terminals)
        if (t->ReadCmd("SD", 30000)) ++demands;
    EXPECT_EQ(demands, kTerminals);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The filter on SD and on devices 2000 to 2299 leaves out the arrival rows and the sample
    // data, so the count must be exactly 300.
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM system_prechody WHERE cmd = 'SD' AND device_id "
                        "BETWEEN 2000 AND " +
                        std::to_string(2000 + kTerminals - 1)),
              std::to_string(kTerminals));
    // The log must not speak of unwritten passages; this checks the program's own account beside
    // the count in the journal.
    EXPECT_EQ(ReadFile((home / "server_log.txt").string()).find("nezapsanych pruchodu"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Attachments, StartupSigterm,
                         ::testing::Values("attachments=0\n", "attachments=4\n"),
                         [](const auto& info) {
                             // Index 0 is named Own and any other Pool4. A third value would need
                             // a name of its own here, since googletest requires the names to be
                             // unique.
                             return std::string(info.index == 0 ? "Own" : "Pool4");
                         });

TEST(ErrorBox, NamesTheExceptionClass) {
    // The class name is expected in readable form with its namespace, from an exception passed by
    // reference.
    EXPECT_EQ(ErrorLog::ErrorBoxText(ExceptionClassName(std::out_of_range("x")), "x"),
              "std::out_of_range:: application exception :: x");
}

TEST_F(Startup, ExceptionsOfTheMainThreadGoToTheErrorLog) {
    // Holds the time still to the end of the test, so both log lines and the stamp computed after
    // them carry the same text.
    const testsupport::FixedLogClock clock(1765800000);
    {
        ServerApplication app(home.string() + "/", "kvt-server.ini");
        app.Start({});
        const std::string path = TzrTCPServer::kTickTimerPath;
        // The handler is called directly instead of waiting for a tick to fail. The line break in
        // the message must reach the file as a backslash and an n, so that the entry stays on one
        // line.
        app.DM().zrServer().OnTickException(path, std::runtime_error("tick failed\nhere"));
        app.DM().zrServer().OnTickException(path, std::runtime_error("again"));
        EXPECT_FALSE(app.DM().zrServer().Active());  // and the program goes on
    }
    const std::string stamp = logclock::DateTimeText();
    EXPECT_EQ(ReadFile((home / "errorlog.txt").string()),
              stamp + " :: >FTimer>zrServer>DMnonVisual :: E: tick failed\\nhere\r\n" + stamp +
                  " :: >FTimer>zrServer>DMnonVisual :: E: again\r\n");
}

// A database that is not there when the program starts: the device list is read again,
// after longer and longer pauses, until the database is there, and is shown then.
TEST_F(Startup, TheCatalogueIsReadAgainUntilTheDatabaseIsThere) {
    TempFolder dbFolder(false);
    const std::string db = dbFolder.Path() + "/kvt.fdb";
    WriteIni("[Settings]\nPort=18999\n[Database Settings]\nname=" + db +
             "\nuser=SYSDBA\ncharSet=UTF8\n");
    ServerApplication app(home.string() + "/", "kvt-server.ini");
    std::vector<std::string> boxes;
    // Collects the message texts, so that the test can count how often the user is told.
    app.OnMessageBox = [&](const std::string& text) { boxes.push_back(text); };
    app.Start({});
    // Searches the whole log from its beginning, so a line that came before the call is found too.
    const auto logged = [&](const std::string& part) {
        for (int i = 0; i < app.Log.Count(); ++i)
            if (app.Log.At(i).text.find(part) != std::string::npos) return true;
        return false;
    };
    // Attempt 3 proves that reading was repeated more than once. PumpUntil is needed because the
    // application runs in this thread and its timers fire only while events are processed.
    ASSERT_TRUE(
        PumpUntil([&] { return logged("Device catalogue :: not loaded :: attempt 3"); }, 15000));
    EXPECT_EQ(app.Devices.RowCount(), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"Problem s Databazovym pripojenim"});
    // The database comes (a sample database built beside, then moved in place).
    {
        // Building in a separate folder keeps a half-made database out of the application's sight,
        // as its retries go on by timer.
        TempFolder build(false);
        const std::string made = build.Path() + "/kvt.fdb";
        FbConnection c;
        c.Create(made, {"SYSDBA", "", "UTF8"});
        // The order matters: the schema creates the tables that the sample data is loaded into.
        ExecuteSqlScript(c, ReadTextFile(SourcePath("db/schema.sql")));
        ExecuteSqlScript(c, ReadTextFile(SourcePath("db/passage-keys.sql")));
        ExecuteSqlScript(c, ReadTextFile(SourcePath("db/sample-data.sql")));
        // The connection is closed before the move, so that the file is complete and no longer in
        // use under its old name.
        c.Detach();
        // A rename puts the finished file in place in one step. It works only within one file
        // system, so both temporary folders must be on the same one.
        fs::rename(made, db);
    }
    ASSERT_TRUE(PumpUntil([&] { return logged("Device catalogue :: loaded at attempt"); }, 20000));
    // Rows in the device list show that the retry filled it, beyond merely logging success.
    EXPECT_GT(app.Devices.RowCount(), 10);
    EXPECT_EQ(boxes.size(), 1u) << "the failure is told once, not at each attempt";
    app.Shutdown();
    // The server log has them too, for a site that reads no standard output.
    const std::string serverLog = ReadFile((home / "server_log.txt").string());
    for (const std::string want : {" :: Device catalogue :: not loaded :: attempt 3 in ",
                                   " :: Device catalogue :: loaded at attempt "})
        EXPECT_NE(serverLog.find(want), std::string::npos) << want << "\n" << serverLog;
}
