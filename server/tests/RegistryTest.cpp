/*
 * Checks the device registry and the buffered log file beneath it, mostly without network traffic.
 * The registry tests build their own TzrDeviceBox in the scratch folder and use two made-up
 * connection pointers, while one test runs a real terminal against the fixture's server to see the
 * line format that reaches device_log.txt. The BufferedLog tests drive the file class directly,
 * using /dev/full for writes that fail. Lines stay in memory until a batch is full, a flush is
 * asked for or the owner is destroyed, so where a test reads the file decides what it finds.
 */
#include "server/tests/ServerFixture.h"
#include "tests/support/FixedLogClock.h"

#include "common/LogClock.h"

using namespace testsupport;

namespace {
class Registry : public ServerFixture {
protected:
    // Shows just what has been written so far; lines still in the box's buffer are missing from
    // it.
    std::string DeviceLog() { return ReadFile((folder / "device_log.txt").string()); }
};
// Stand-ins for two connections: the registry only compares their identity.
const net::Context* const c1 = reinterpret_cast<const net::Context*>(0x1000);
const net::Context* const c2 = reinterpret_cast<const net::Context*>(0x2000);
}  // namespace

TEST_F(Registry, IdentifiersAreHeldByOneConnection) {
    TzrDeviceBox box(folder.string() + "/x");
    // Identifier 0 and a null connection are both refused, and the failed try with 5 leaves no
    // entry behind, so c1 can still take 5 next.
    EXPECT_FALSE(box.AddDevice(0, c1));
    EXPECT_FALSE(box.AddDevice(5, nullptr));
    EXPECT_TRUE(box.AddDevice(5, c1));
    EXPECT_FALSE(box.AddDevice(5, c2));
    box.DeleteDevice(5, c2);  // not its holder: nothing changes
    EXPECT_EQ(box.RegisteredIds(), std::vector<std::string>{"5"});
    box.DeleteDevice(5, c1);
    EXPECT_TRUE(box.AddDevice(5, c2));
}

TEST_F(Registry, DeviceLogBatchesAppendsAndRefusesDuringDestruction) {
    // The fixture's server logs to the same device_log.txt, so it is destroyed first and the box
    // below is the file's sole writer.
    server.reset();
    {
        std::ofstream f(folder / "device_log.txt", std::ios::binary);
        f << "old\r\n";
    }
    {
        TzrDeviceBox box(folder.string() + "/");
        // A batch holds 2000 lines, so all of these stay in memory and the file keeps its old
        // content.
        for (int i = 1; i <= 2000; ++i) ASSERT_TRUE(box.AddLog("l" + std::to_string(i)));
        EXPECT_EQ(DeviceLog(), "old\r\n");
        box.AddLog("l2001");
        EXPECT_EQ(Lines(DeviceLog()).size(), 2002u);
        box.AddLog("last");
        box.SetEnable(false);  // as during destruction
        EXPECT_FALSE(box.AddLog("refused"));
    }
    // The box is gone by now, and its destruction wrote "last" although logging was disabled: 2002
    // + 1 = 2003 lines, with "old" at index 0.
    const auto lines = Lines(DeviceLog());
    ASSERT_EQ(lines.size(), 2003u);
    EXPECT_EQ(lines[1], "l1");
    EXPECT_EQ(lines.back(), "last");
}

TEST_F(Registry, ClientCoreLinesHaveTheirFormat) {
    // With the clock fixed, the stamp taken here equals the one the server puts in its lines.
    const testsupport::FixedLogClock clock(1765800000);
    const std::string stamp = logclock::DateTimeText();
    server->EchoTimeout = 60000;
    const auto port = Start();
    TestTerminal t(port);
    const std::uint16_t local = t.Link().LocalPort();
    t.Send(12, "PR", "x");
    ASSERT_TRUE(PumpUntil([&] { return server->zrDeviceBox().RegisteredIds().size() == 1; }));
    std::uint64_t number;
    {
        auto l = server->TcpServer().LockList();
        number = l.List().at(0)->Id();
    }
    const auto lines = Lines(DeviceLogAfterStop());
    // The first line is logged before the terminal's frame names it, hence "neprirazeno"; the
    // removal line already carries 12.
    const std::string head = "[" + std::to_string(number) +
                             "] :: 127.0.0.1:" + std::to_string(local) + " :: [" + stamp +
                             "] :: ClientCore [";
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(head + "neprirazeno] :: ", 0), 0u) << lines[0];
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        head + "12] :: Client connection removed from ip: 127.0.0.1:" +
                            std::to_string(local)),
              lines.end());
}

TEST(BufferedLog, AFailedWriteLosesOnlyTheLineThatTriggeredIt) {
    // /dev/full accepts the open and refuses every write, as a full disk does.
    BufferedLogFile log("/dev/", "full", 2, 10);
    EXPECT_TRUE(log.Add("one"));
    EXPECT_TRUE(log.Add("two"));
    // The batch of two is full, so this call has to write; the write fails, "three" is dropped and
    // the two earlier lines stay buffered for a later try.
    EXPECT_FALSE(log.Add("three"));
    EXPECT_EQ(log.Buffered(), 2u);
    EXPECT_FALSE(log.Flush());
    EXPECT_EQ(log.Buffered(), 2u);
    EXPECT_THROW(BufferedLogFile("/nonexistent-folder/", "x.txt", 2, 10), std::runtime_error);
}

TEST(BufferedLog, FailureAndRecoveryAreToldOnceEachWithTheLinesLost) {
    ScratchFolder scratch;
    std::vector<std::string> told;
    {
        BufferedLogFile log("/dev/", "full", 1, 10);
        log.OnTrouble = [&](const std::string& t) { told.push_back(t); };
        // "a" fills the batch of one; "b", "c" and "d" each trigger a write that fails. The
        // trouble is told at "b", which is why the message says 1 so far.
        for (const char* line : {"a", "b", "c", "d"}) log.Add(line);
        EXPECT_EQ(log.Lost(), 3u);  // "b", "c", "d": each found the file full
        // The same name in a folder that takes writes: the next batch lands, and says so.
        log.Reopen(scratch.Path().string() + "/");
        // The write that "e" triggers also carries the kept "a". It ends the trouble, so the loss
        // of 3 is told and the counter returns to 0.
        EXPECT_TRUE(log.Add("e"));
        EXPECT_TRUE(log.Add("f"));
        EXPECT_EQ(log.Lost(), 0u);
        EXPECT_TRUE(log.Flush());
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0],
              "Log file /dev/full cannot be written (No space left on device); lines "
              "are being lost: 1 so far");
    EXPECT_EQ(told[1],
              "Log file " + scratch.Path().string() + "/full is written again; 3 lines were lost");
    // What had not been lost is in the file, in order, once.
    EXPECT_EQ(ReadFile((scratch.Path() / "full").string()), "a\r\ne\r\nf\r\n");
}
