/*
 * Checks how IniFile reads and rewrites a settings file, using real files in a scratch folder made
 * for each test. A test usually puts exact bytes in place with Put, works through IniFile or the
 * IniDocument handed to an Update callback, and compares the result with Get, so line ends and
 * spacing count too. Entries lists the folder, to show that a write, whether it succeeded or
 * failed, left no extra file behind. The failure tests expect an exception and the old contents
 * intact, including when the file size limit stops the write.
 */
#include "app/IniFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The tests name the file through path, but SetUp creates just the folder, so a test starts with
// no settings file unless it calls Put.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kvt_ini_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = (dir / "kvt.ini").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    static void Put(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string Get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Names without their folder, in a set, so the result does not depend on the order in which
    // the directory is listed.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
        return names;
    }
    // stat also reports the file type in st_mode; the mask keeps the permission bits together with
    // setuid, setgid and sticky.
    static unsigned Mode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    fs::path dir;
    std::string path;
};

TEST_F(IniFileTest, SectionsAndKeysMatchInAnyCaseAndKeepTheirSpelling) {
    Put(path, "[Database Settings]\nServerName = db.local\n");
    const IniFile ini(path);
    EXPECT_EQ(ini.ReadString("database settings", "servername", "-"), "db.local");
    EXPECT_EQ(ini.ReadString("DATABASE SETTINGS", "SERVERNAME", "-"), "db.local");

    // The write finds the existing line in spite of the different case, and replaces the value
    // alone. A second section or key spelled the new way would show in the comparison below.
    IniFile(path).WriteString("DATABASE settings", "serverNAME", "other");
    EXPECT_EQ(Get(path), "[Database Settings]\nServerName = other\n");
}

TEST_F(IniFileTest, IntegerForms) {
    // Decimal text must fit an int: 2147483647 is read, 2147483648 gives the default. Hexadecimal
    // is taken as a 32-bit pattern, so 0xFFFFFFFF is -1, while 0x100000000 needs a 33rd bit and
    // gives the default. Spaces around the number are ignored, but a sign before 0x, a $ prefix or
    // anything after the digits makes the text no number.
    const struct {
        const char* stored;
        int expected;  // 42 is the default
    } cases[] = {
        {"10", 10},
        {"0x1F", 31},
        {"0X1f", 31},
        {"  7  ", 7},
        {"-3", -3},
        {"+4", 4},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"0xFFFFFFFF", -1},
        {"abc", 42},
        {"12abc", 42},
        {"", 42},
        {"99999999999", 42},
        {"2147483648", 42},
        {"0x100000000", 42},
        {"0x", 42},
        {"-0x10", 42},
        {"1 2", 42},
        {"+-1", 42},
        {"$1F", 42},
        {"1.5", 42},
    };
    std::string text = "[N]\r\n";
    // The keys are k0, k1 and so on by position, so a case can be added to the table without
    // inventing a name for it.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += "k" + std::to_string(i) + "=" + cases[i].stored + "\r\n";
    Put(path, text);

    // Load reads the file once, and the lookups below work on that one document.
    const IniDocument doc = IniFile(path).Load();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(doc.ReadInteger("N", "k" + std::to_string(i), 42), cases[i].expected)
            << "stored \"" << cases[i].stored << "\"";
}

TEST_F(IniFileTest, BooleanForms) {
    // A number other than 0 is true, and text that is no integer gives the default. Both defaults
    // are tried because one alone could hide this: "true" reads as false when the default is
    // false.
    const struct {
        const char* stored;
        bool whenDefaultFalse;
        bool whenDefaultTrue;
    } cases[] = {
        {"1", true, true},     {"0", false, false},  {"-1", true, true},    {"0x10", true, true},
        {" 0 ", false, false}, {"yes", false, true}, {"true", false, true}, {"", false, true},
    };
    std::string text = "[Log]\n";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += "b" + std::to_string(i) + "=" + cases[i].stored + "\n";
    Put(path, text);

    const IniFile ini(path);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string key = "b" + std::to_string(i);
        EXPECT_EQ(ini.ReadBool("Log", key, false), cases[i].whenDefaultFalse) << cases[i].stored;
        EXPECT_EQ(ini.ReadBool("Log", key, true), cases[i].whenDefaultTrue) << cases[i].stored;
    }

    IniFile(path).WriteBool("Log", "b0", false);
    IniFile(path).WriteBool("Log", "fresh", true);
    // ini was made before the two writes, which went through other objects, yet it sees them: a
    // read takes the file as it is now, not a copy from construction.
    EXPECT_EQ(ini.ReadString("Log", "b0", "-"), "0");
    EXPECT_EQ(ini.ReadString("Log", "fresh", "-"), "1");
}

TEST_F(IniFileTest, MissingFileSectionOrKeyGivesTheDefault) {
    const IniFile missing(path);
    EXPECT_EQ(missing.ReadString("Settings", "Port", "8800"), "8800");
    EXPECT_EQ(missing.ReadInteger("Placement", "Top", 200), 200);
    EXPECT_TRUE(missing.ReadBool("Log", "LogzrServer", true));

    Put(path,
        "Port=1\n"  // before any section: belongs to none
        "[Other]\nPort=2\n"
        "[Settings]\nHost=\n; Port=3\nIPs\n");
    const IniFile ini(path);
    EXPECT_EQ(ini.ReadString("Settings", "Port", "8800"), "8800");
    EXPECT_EQ(ini.ReadString("Nowhere", "Port", "8800"), "8800");
    EXPECT_EQ(ini.ReadString("Settings", "IPs", "none"), "none");
    EXPECT_EQ(ini.ReadString("Settings", "Host", "default"), "");  // present, empty
    // The empty value counts as present for ReadString, but it is no integer, so here the default
    // 5 comes back.
    EXPECT_EQ(ini.ReadInteger("Settings", "Host", 5), 5);

    // A file that cannot be read reads as missing.
    const IniFile unreadable(dir.string());
    // Here the path names the test's folder itself, which exists but cannot be read as a file; the
    // read gives the default instead of throwing.
    EXPECT_EQ(unreadable.ReadString("Settings", "Port", "8800"), "8800");
}

TEST_F(IniFileTest, WritesChangeOnlyTheirKeyAndKeepEverythingElse) {
    const struct {
        const char* name;
        const char* before;  // nullptr: no file
        // The edit runs inside a single Update, so a case with several writes also shows how they
        // combine in one saved file.
        std::function<void(IniDocument&)> edit;
        const char* after;
    } cases[] = {
        {"existing key, CRLF, comments, unknown keys and the password stay",
         "; KVT server settings\r\n"
         "\r\n"
         "[Settings]\r\n"
         "  Port = 8800  \r\n"
         "# IPs are counted\r\n"
         "IPs=1\r\n"
         "IP1=127.0.0.1\r\n"
         "Unknown=keep me\r\n"
         "\r\n"
         "[Database Settings]\r\n"
         "name=/srv/kvt.fdb\r\n"
         "pwd=  s3cret;=#[x]  \r\n"
         "[Custom]\r\n"
         "a line without equals\r\n",
         [](IniDocument& d) {
             // The indent and the spaces around the equals sign stay, while the spaces after the
             // old value go with it: "  Port = 8800  " becomes "  Port = 9000". The pwd line is
             // not written to and keeps its outer spaces and its ; = # characters.
             d.WriteString("Settings", "Port", "9000");
             d.WriteInteger("Settings", "IPs", 0);
             d.WriteString("Database Settings", "name", "/srv/other.fdb");
         },
         "; KVT server settings\r\n"
         "\r\n"
         "[Settings]\r\n"
         "  Port = 9000\r\n"
         "# IPs are counted\r\n"
         "IPs=0\r\n"
         "IP1=127.0.0.1\r\n"
         "Unknown=keep me\r\n"
         "\r\n"
         "[Database Settings]\r\n"
         "name=/srv/other.fdb\r\n"
         "pwd=  s3cret;=#[x]  \r\n"
         "[Custom]\r\n"
         "a line without equals\r\n"},
        {"new key goes after the section's last key, before its blank line",
         "[Settings]\r\nPort=8800\r\n; trailing note\r\n\r\n[Placement]\r\nTop=1\r\n",
         [](IniDocument& d) { d.WriteString("settings", "Host", "h"); },
         "[Settings]\r\nPort=8800\r\nHost=h\r\n; trailing note\r\n\r\n[Placement]\r\nTop=1\r\n"},
        {"new key into a section without keys", "[Placement]\n[Settings]\nPort=1\n",
         [](IniDocument& d) { d.WriteInteger("Placement", "Left", -8); },
         "[Placement]\nLeft=-8\n[Settings]\nPort=1\n"},
        {"new section at the end, after a blank line", "[Settings]\r\nPort=8800\r\n",
         [](IniDocument& d) { d.WriteInteger("Placement", "Top", 200); },
         "[Settings]\r\nPort=8800\r\n\r\n[Placement]\r\nTop=200\r\n"},
        {"last line without a line end", "[Settings]\nPort=8800",
         [](IniDocument& d) { d.WriteString("Settings", "Host", ""); },
         "[Settings]\nPort=8800\nHost=\n"},
        {"line breaks in a value become spaces", "[Settings]\nHost=a\n",
         [](IniDocument& d) { d.WriteString("Settings", "Host", "x\r\ny\nz"); },
         "[Settings]\nHost=x  y z\n"},
        {"a new file uses LF", nullptr,
         [](IniDocument& d) {
             // The first section starts the file directly; the second gets a blank line before it,
             // as the expected text shows.
             d.WriteString("Settings", "Port", "8800");
             d.WriteInteger("Settings", "IPs", 0);
             d.WriteInteger("Database Settings", "port", 0);
         },
         "[Settings]\nPort=8800\nIPs=0\n\n[Database Settings]\nport=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's result, so that a case whose before is nullptr really starts
        // without a file.
        fs::remove(path);
        if (c.before) Put(path, c.before);
        IniFile(path).Update(c.edit);
        EXPECT_EQ(Get(path), c.after);
        EXPECT_EQ(Entries(), std::set<std::string>{"kvt.ini"});  // no temporary file left
    }
}

TEST_F(IniFileTest, SingleWritesApplyAtOnceAndReadBack) {
    IniFile ini(path);
    ini.WriteString("Settings", "Port", "9000");
    // Reading through a fresh object proves that the value has reached the file and is not just
    // held by ini.
    EXPECT_EQ(IniFile(path).ReadString("Settings", "Port", "8800"), "9000");
    ini.WriteInteger("Placement", "Top", 0x7FFFFFFF);
    EXPECT_EQ(IniFile(path).ReadInteger("Placement", "Top", 0), 0x7FFFFFFF);
    EXPECT_EQ(Get(path), "[Settings]\nPort=9000\n\n[Placement]\nTop=2147483647\n");
}

TEST_F(IniFileTest, FailedBatchLeavesTheFileAlone) {
    Put(path, "[Settings]\r\nPort=8800\r\n");
    // The callback changes the document first and throws afterwards. The change to 9000 must be
    // dropped with the document, so saving has to wait until the callback has returned.
    EXPECT_THROW(IniFile(path).Update([](IniDocument& d) {
        d.WriteString("Settings", "Port", "9000");
        throw std::runtime_error("window gone");
    }),
                 std::runtime_error);
    // A key with an equals sign could not be read back: the line Bad=Key=1 would be key Bad with
    // the value Key=1. It is refused before the file is touched.
    EXPECT_THROW(IniFile(path).WriteString("Settings", "Bad=Key", "1"), std::invalid_argument);
    EXPECT_EQ(Get(path), "[Settings]\r\nPort=8800\r\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"kvt.ini"});
}

TEST_F(IniFileTest, NewFileIsPrivateAndAnExistingFileKeepsItsMode) {
    IniFile(path).WriteString("Database Settings", "user", "SYSDBA");
    // The file can hold the database password, so a new one is open to its owner alone.
    EXPECT_EQ(Mode(path), 0600u);

    // 0640 differs from the mode of a new file, so the check below would notice a rewrite that put
    // 0600 back.
    fs::permissions(path, fs::perms(0640));
    IniFile(path).WriteString("Database Settings", "user", "kvt");
    EXPECT_EQ(Mode(path), 0640u);
    EXPECT_EQ(IniFile(path).ReadString("Database Settings", "user", ""), "kvt");
}

TEST_F(IniFileTest, WriteWhereNoFileCanBeMadeThrowsNamingTheFile) {
    Put(dir / "plain", "not a folder");
    fs::create_directory(dir / "folder");
    const std::string places[] = {
        (dir / "plain" / "kvt.ini").string(),    // the folder is a file
        (dir / "missing" / "kvt.ini").string(),  // the folder does not exist
        (dir / "folder").string(),               // the name is taken by a folder
        "/proc/kvt_settings_test.ini",           // a folder that refuses files, even to root
    };
    for (const std::string& place : places) {
        SCOPED_TRACE(place);
        try {
            IniFile(place).WriteString("Settings", "Port", "9000");
            // Reached if the write did not throw. ADD_FAILURE records the failure and lets the
            // loop try the remaining places.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The message must carry the full path, so that a user can tell which settings file
            // could not be written.
            EXPECT_NE(std::string(e.what()).find(place), std::string::npos) << e.what();
        }
    }
    // The two entries are those made above; a temporary file left beside a failed target would
    // appear here or in the folder checked next.
    EXPECT_EQ(Entries(), (std::set<std::string>{"folder", "plain"}));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_EQ(Get(dir / "plain"), "not a folder");
}

// Stands for a full disk: the process may not write files beyond a few bytes (this holds
// for root as well).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Crossing the limit raises SIGXFSZ, which by default ends the process. With the signal
        // ignored, the write call fails with an error that the code under test can handle.
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        // Lowers the soft limit and keeps the hard one, because a process without privileges may
        // raise its soft limit back up to the hard limit but cannot raise the hard one.
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit is raised again before the old signal handler returns, so there is no moment with
    // the small limit and a deadly signal together.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }
    // A copy would restore the limit and the handler a second time, perhaps in the middle of
    // another object's life.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t oldHandler_;
};

TEST_F(IniFileTest, FailedReplacementKeepsTheOriginalAndLeavesNoTemporaryFile) {
    const std::string original = "[Database Settings]\r\npwd=secret\r\nname=a\r\n";
    Put(path, original);
    try {
        // The original is 41 bytes and the new text would be 240, so the write is cut off partway.
        // The limit object lives inside the try block: unwinding destroys it before the handler
        // runs, and the checks after it work without the limit.
        const FileSizeLimit limit(original.size());
        IniFile(path).WriteString("Database Settings", "name", std::string(200, 'x'));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    EXPECT_EQ(Get(path), original);
    EXPECT_EQ(Entries(), std::set<std::string>{"kvt.ini"});
}

}  // namespace
