/*
 * Checks ErrorLog by appending to a real file in a scratch folder and comparing the whole file
 * byte for byte. SetUp makes the folder and fixes the log clock at 2024-03-05 14:07:09, so the
 * time stamp in an expected line can be written out. A test that needs another moment calls
 * FixClock again before it appends. TearDown gives the clock back and removes the folder. The
 * static text helpers are tested without the fixture, since they need neither file nor clock.
 */
#include "app/ErrorLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/LogClock.h"

namespace fs = std::filesystem;

namespace {

// std::tm counts years from 1900 and months from 0, so March 2024 goes in as 124 and 2.
logclock::TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 leaves it to mktime to find out whether summer time applies; the 0 from tm{} would
    // declare standard time and move summer dates by an hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kvt_errlog_XXXXXX").string();
        // mkdtemp writes the final name over the six X characters, hence a writable string that is
        // read back as dir.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = (dir / "errorlog.txt").string();
        FixClock(LocalTime(2024, 3, 5, 14, 7, 9));
    }
    void TearDown() override {
        // The clock belongs to the process, not to the fixture, so a fixed time left here would
        // leak into later tests.
        logclock::SetClock(nullptr);
        fs::remove_all(dir);
    }

    static void FixClock(logclock::TimePoint t) {
        logclock::SetClock([t] { return t; });
    }
    static std::string Get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir;
    std::string path;
};

TEST_F(ErrorLogTest, FirstLineCreatesTheFileAndTheNextGoesBelow) {
    const ErrorLog log(path);
    // Constructing the log touches no file; the first Append creates it.
    ASSERT_FALSE(fs::exists(path));

    EXPECT_TRUE(log.Append(">TimerServer>frmMain", "Access violation"));
    const std::string first =
        "2024-03-05 14:07:09 :: >TimerServer>frmMain :: E: Access violation\r\n";
    EXPECT_EQ(Get(path), first);

    FixClock(LocalTime(2024, 3, 5, 14, 7, 10));
    EXPECT_TRUE(ErrorLog(path).Append("", "Příchod selhal"));
    EXPECT_EQ(Get(path), first + "2024-03-05 14:07:10 ::  :: E: Příchod selhal\r\n");
}

TEST_F(ErrorLogTest, AtMidnightTheLineStartsWithTheDateAlone) {
    FixClock(LocalTime(2024, 3, 6, 0, 0, 0));
    ASSERT_TRUE(ErrorLog(path).Append(">frmMain", "msg"));
    EXPECT_EQ(Get(path), "2024-03-06 :: >frmMain :: E: msg\r\n");
}

TEST_F(ErrorLogTest, ControlCharactersAreEscapedSoALineStaysOneLine) {
    // A backslash is doubled, so a logged \r can be told from a backslash and an r in the raw
    // text. UTF-8 letters pass unchanged.
    const struct {
        const char* raw;
        const char* logged;
    } cases[] = {
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\x09here"},
        {"bell\x01\x7f", "bell\\x01\\x7F"},
        {"C:\\kvt\\db", "C:\\\\kvt\\\\db"},
        {"Žluťoučký kůň", "Žluťoučký kůň"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // Append adds to the end, so a line from the previous case would spoil the comparison of
        // the whole file.
        fs::remove(path);
        ASSERT_TRUE(ErrorLog(path).Append(std::string(">") + c.raw, c.raw));
        EXPECT_EQ(Get(path), std::string("2024-03-05 14:07:09 :: >") + c.logged +
                                 " :: E: " + c.logged + "\r\n");
    }
}

TEST_F(ErrorLogTest, AnUnwritablePlaceLosesTheLineWithoutThrowing) {
    std::ofstream(dir / "plain") << "a file, not a folder";
    const std::string places[] = {
        (dir / "plain" / "errorlog.txt").string(),
        (dir / "missing" / "errorlog.txt").string(),
        dir.string(),  // the name is taken by a folder
        "/proc/kvt_errorlog_test.txt",
    };
    for (const std::string& place : places) {
        SCOPED_TRACE(place);
        EXPECT_FALSE(ErrorLog(place).Append(">frmMain", "lost"));
    }
}

TEST(ErrorLogText, ComponentPathAndErrorBox) {
    EXPECT_EQ(ErrorLog::ComponentPath({}), "");
    EXPECT_EQ(ErrorLog::ComponentPath({"frmMain"}), ">frmMain");
    EXPECT_EQ(ErrorLog::ComponentPath({"TimerServer", "frmMain"}), ">TimerServer>frmMain");
    EXPECT_EQ(ErrorLog::ErrorBoxText("EDatabaseError", "lock conflict"),
              "EDatabaseError:: application exception :: lock conflict");
}

}  // namespace
