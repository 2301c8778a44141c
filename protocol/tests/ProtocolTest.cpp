#include "protocol/UCommunicationProtocol.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/Utf8.h"
#include "tests/support/ConnectedPair.h"
#include "tests/support/Frames.h"

using net::Bytes;
using testsupport::ConnectedPair;
using testsupport::Frame;

namespace {

struct LogLine {
    std::string text;
    TColor color;
};

// An engine on the server side of a live loopback link, with its log captured.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        cp.OnLog = [this](void* sender, const std::string& t, std::uint32_t c) {
            EXPECT_EQ(sender, &cp);
            log.push_back({t, c});
        };
        cp.OnMsgReceived = [this](TCommunicationProtocol*, const TCommunicationProtocolDataPtr& d) {
            received.push_back(d);
        };
    }
    Bytes Wire(std::size_t n) { return pair.Client().Read(n, 3000).value_or(Bytes{}); }
    TCommunicationProtocolDataPtr Receive(const Bytes& wire, int timeout = 2000) {
        pair.Client().Send(wire);
        return cp.Receive_Msg(pair.ServerIO(), timeout);
    }

    ConnectedPair pair;
    TCommunicationProtocol cp;
    std::vector<LogLine> log;
    std::vector<TCommunicationProtocolDataPtr> received;
};

}  // namespace

TEST_F(Engine, FramesOnTheWireMatchTheByteExamples) {
    auto& io = pair.ServerIO();
    for (int i = 0; i < 3; ++i) {
        cp.Send_Msg(io, "", 258, "XX");
        Wire(9);
    }
    auto echo = cp.Send_Msg(io, "", 258, "EE");
    EXPECT_EQ(Wire(9), (Bytes{0x07, 0x00, 0x03, 0x00, 0x02, 0x01, 0x45, 0x45, 0xFF}));
    EXPECT_EQ(echo->MsgNumber, 3);

    auto m = cp.Send_Msg(io, "Příchod", 258, "M");
    EXPECT_EQ(Wire(18), (Bytes{0x10, 0x00, 0x04, 0x00, 0x02, 0x01, 0x4D, 0x00, 0x50, 0xC5, 0x99,
                               0xC3, 0xAD, 0x63, 0x68, 0x6F, 0x64, 0xFF}));
    EXPECT_EQ(m->cmd, "M");
    EXPECT_EQ(m->Fkonec, 0xFF);

    const std::string big(65526, 'a');
    cp.Send_Msg(io, big, 1, "BG");
    const Bytes wire = Wire(65535);
    ASSERT_EQ(wire.size(), 65535u);
    EXPECT_EQ(wire[0] | (wire[1] << 8), 65533);
    EXPECT_EQ(wire.back(), 0xFF);

    // One byte more cannot be framed: refused before anything moves.
    EXPECT_THROW(cp.Send_Msg(io, big + "a", 1, "BG"), std::length_error);
    EXPECT_EQ(cp.CountMsgSended(), 5);
    EXPECT_FALSE(pair.Client().Read(1, 100).has_value());
}

TEST_F(Engine, CommandsAreCutToTwoAndCountedUnlessExactlyAnEchoCommand) {
    auto& io = pair.ServerIO();
    auto r = cp.Send_Msg(io, "", 1, "EEX");  // not exactly "EE": counted, sent as "EE"
    EXPECT_EQ(r->cmd, "EE");
    EXPECT_EQ(r->MsgNumber, 1);
    EXPECT_EQ(Wire(9), (Bytes{7, 0, 1, 0, 1, 0, 'E', 'E', 0xFF}));
    cp.Send_Msg(io, "", 1, "");
    EXPECT_EQ(Wire(9), (Bytes{7, 0, 2, 0, 1, 0, 0, 0, 0xFF}));
    cp.Send_Msg(io, "", 1, "EO");
    EXPECT_EQ(Wire(9), (Bytes{7, 0, 2, 0, 1, 0, 'E', 'O', 0xFF}));
    // A character above U+00FF keeps its low eight bits.
    cp.Send_Msg(io, "", 1, "ř");
    EXPECT_EQ(Wire(9), (Bytes{7, 0, 3, 0, 1, 0, 0x59, 0, 0xFF}));
}

TEST_F(Engine, EchoRequestIsAnsweredWithoutCheckOrCount) {
    // Identifier 0, number 77 and a wrong end byte: none of it is checked for an echo.
    auto r = Receive(Frame(77, 0, "EE", "", 0x00));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmd, "EE");
    EXPECT_EQ(Wire(9), (Bytes{7, 0, 0, 0, 0, 0, 'E', 'O', 0xFF}));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(cp.CountMsgReceived(), 0);
    EXPECT_EQ(cp.HistoryCount(), 2u);  // the request and its answer

    r = Receive(Frame(3, 258, "EO", ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmd, "EO");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Communication Protocol :: Come EO : echo answer from client");
    EXPECT_EQ(log[0].color, clr::Silver);
    EXPECT_TRUE(received.empty());
    // The next numbered frame still needs 1: echo frames left the numbering alone.
    Receive(Frame(1, 5, "AB", "x"));
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(Engine, NumberingGapsGiveOneLineEach) {
    struct Case {
        std::vector<std::uint16_t> numbers;
        std::vector<std::string> lines;
    };
    const std::string p =
        "Communication Protocol :: Receive :: output check :: "
        "nesouhlasi souslednost zprav MyLastNum:";
    const std::vector<Case> cases = {
        {{1, 2, 3}, {}},
        {{0}, {p + "0 | OtherReceivedNum:0"}},
        {{2, 3}, {p + "0 | OtherReceivedNum:2"}},
        {{1, 5, 6, 6}, {p + "1 | OtherReceivedNum:5", p + "6 | OtherReceivedNum:6"}},
        {{65534, 65535, 0, 1},
         {p + "0 | OtherReceivedNum:65534", p + "65535 | OtherReceivedNum:0"}},
    };
    for (const auto& c : cases) {
        cp.Reset_Msg_Count();
        log.clear();
        for (auto n : c.numbers) ASSERT_TRUE(Receive(Frame(n, 9, "PR", "d")));
        std::vector<std::string> texts;
        for (auto& l : log) {
            texts.push_back(l.text);
            EXPECT_EQ(l.color, clr::Red);
        }
        EXPECT_EQ(texts, c.lines) << "first number " << c.numbers[0];
        EXPECT_EQ(cp.CountMsgReceived(), c.numbers.size());
    }
}

TEST_F(Engine, SenderWrapsAfter65535) {
    auto& io = pair.ServerIO();
    std::thread drain([&] { pair.Client().Read(65536 * 9, 20000); });
    for (int i = 0; i < 65535; ++i) cp.Send_Msg(io, "", 1, "PR");
    EXPECT_EQ(cp.CountMsgSended(), 65535);
    EXPECT_EQ(cp.Send_Msg(io, "", 1, "PR")->MsgNumber, 0);
    drain.join();
}

TEST_F(Engine, FailedChecksAreLoggedButTheFrameIsDelivered) {
    // Identifier 0.
    auto r = Receive(Frame(1, 0, "AB", "x"));
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text,
              "Communication Protocol :: Receive :: output check :: neplatne ID periferie");

    // A wrong end byte: logged, delivered, and whatever arrived behind it is discarded.
    log.clear();
    Bytes two = Frame(2, 4, "AB", "Příchod", 0x00);
    const Bytes lost = Frame(3, 4, "CD", "lost");
    two.insert(two.end(), lost.begin(), lost.end());
    pair.Client().Send(two);
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return pair.ServerIO().InputBufferSize() >= two.size(); }));
    r = cp.Receive_Msg(pair.ServerIO(), 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->MsgData, "Příchod");
    EXPECT_EQ(r->Fkonec, 0x00);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text,
              "Communication Protocol :: Receive :: output check :: spatny ukoncovaci znak");
    EXPECT_EQ(received.size(), 2u);
    EXPECT_TRUE(pair.ServerIO().InputBufferIsEmpty());

    // Malformed UTF-8 data and a command of two zero bytes decode to empty texts.
    r = Receive(Frame(4, 4, "", std::string("\xC3\x28", 2)));
    EXPECT_EQ(r->cmd, "");
    EXPECT_EQ(r->MsgData, "");

    // An exception from a check's log handler goes to OnException and is swallowed.
    std::string seen;
    cp.OnException = [&](TCommunicationProtocol*, const std::exception& e) { seen = e.what(); };
    cp.OnLog = [](void*, const std::string&, std::uint32_t) { throw std::runtime_error("sink"); };
    r = Receive(Frame(9, 4, "AB", ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(seen, "sink");
    EXPECT_EQ(received.size(), 4u);
}

TEST_F(Engine, TimeoutAndPeerCloseAsTheCallerSeesThem) {
    // Timeout in the body read: the error reaches the caller, the record stays empty in
    // the history, and the body bytes that did arrive wait for the rest of the frame.
    Bytes f = Frame(1, 7, "AB", "xyz");
    pair.Client().Send(Bytes(f.begin(), f.begin() + 4));
    try {
        cp.Receive_Msg(pair.ServerIO(), 100);
        FAIL();
    } catch (const net::ReadTimeoutError& e) {
        EXPECT_TRUE(MessageHas(e.what(), "TIMED OUT"));  // the text that log lines show
    }
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(cp.HistoryCount(), 1u);
    EXPECT_EQ(cp.ReadMsg(0)->cmd, "");
    EXPECT_EQ(pair.ServerIO().InputBufferSize(), 2u);

    // Peer close mid-frame: nil and a silver line.
    ConnectedPair other;
    other.Client().Send(Bytes{12, 0, 1});
    other.Client().Close();
    EXPECT_EQ(cp.Receive_Msg(other.ServerIO(), 2000), nullptr);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Communication Protocol :: Receive :: Closed Gracefully");
    EXPECT_EQ(log[0].color, clr::Silver);
}

// A frame that arrives in pieces slower than the read timeout is still read whole, and the
// stream keeps its framing: the frame after it is read as the next one.
TEST_F(Engine, AFrameCutByReadTimeoutsIsReadWholeLater) {
    const Bytes first = Frame(1, 7, "AB", "xyz");
    const Bytes second = Frame(2, 7, "CD", "uvw");
    for (const std::size_t cut : {std::size_t(1), std::size_t(2), std::size_t(5)}) {
        ConnectedPair p;
        TCommunicationProtocol engine;
        p.Client().Send(Bytes(first.begin(), first.begin() + cut));
        EXPECT_THROW(engine.Receive_Msg(p.ServerIO(), 50), net::ReadTimeoutError) << cut;
        p.Client().Send(Bytes(first.begin() + cut, first.end() - 1));
        EXPECT_THROW(engine.Receive_Msg(p.ServerIO(), 50), net::ReadTimeoutError) << cut;
        Bytes rest{first.back()};
        rest.insert(rest.end(), second.begin(), second.end());
        p.Client().Send(rest);
        const auto a = engine.Receive_Msg(p.ServerIO(), 2000);
        ASSERT_TRUE(a) << cut;
        EXPECT_EQ(a->cmd, "AB");
        EXPECT_EQ(a->MsgData, "xyz");
        EXPECT_EQ(a->Fkonec, 0xFF);
        const auto b = engine.Receive_Msg(p.ServerIO(), 2000);
        ASSERT_TRUE(b) << cut;
        EXPECT_EQ(b->cmd, "CD");
        EXPECT_EQ(b->MsgNumber, 2);
        EXPECT_EQ(engine.HistoryCount(), 2u);  // one record per frame, however it arrived
    }
}

// Data that is not UTF-8 is still delivered as an empty text, and its bytes come along.
TEST_F(Engine, IllFormedDataIsEmptyTextWithItsBytesKept) {
    const std::string bad = "\xC3\x28 a\xFF";
    pair.Client().Send(Frame(1, 7, "PR", bad));
    const auto d = cp.Receive_Msg(pair.ServerIO(), 2000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->MsgData, "");
    EXPECT_EQ(d->BadData, bad);
    pair.Client().Send(Frame(2, 7, "PR", "Příchod"));
    const auto good = cp.Receive_Msg(pair.ServerIO(), 2000);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->MsgData, "Příchod");
    EXPECT_EQ(good->BadData, "");
}

TEST_F(Engine, LengthBelowSevenClosesTheLink) {
    for (std::uint16_t len = 0; len < 7; ++len) {
        ConnectedPair p;
        log.clear();
        p.Client().Send(Bytes{std::uint8_t(len), 0, 1, 0, 1, 0, 'A', 'B', 0xFF});
        EXPECT_EQ(cp.Receive_Msg(p.ServerIO(), 2000), nullptr);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].color, clr::Red);
        EXPECT_NE(log[0].text.find("neplatna delka zpravy: " + std::to_string(len)),
                  std::string::npos);
        EXPECT_TRUE(p.Client().WaitClosed(2000));
        EXPECT_FALSE(p.Server().Connected());
    }
}

TEST_F(Engine, HistoryKeepsTheLastTen) {
    EXPECT_EQ(cp.ReadMsg(0), nullptr);
    for (int i = 1; i <= 11; ++i) cp.Send_Msg(pair.ServerIO(), std::to_string(i), 1, "PR");
    EXPECT_EQ(cp.HistoryCount(), 10u);
    EXPECT_EQ(cp.ReadMsg(0)->MsgData, "2");
    EXPECT_THROW(cp.ReadMsg(10), std::out_of_range);
}

TEST_F(Engine, ConcurrentSendsNeverInterleave) {
    constexpr int kPerThread = 10000;
    std::vector<std::uint16_t> numbers;
    std::thread reader([&] {
        for (int i = 0; i < 2 * kPerThread; ++i) {
            auto head = pair.Client().Read(2, 10000);
            if (!head) return;
            const std::size_t len = (*head)[0] | ((*head)[1] << 8);
            auto body = pair.Client().Read(len, 10000);
            if (!body || body->back() != 0xFF) return;
            numbers.push_back(std::uint16_t((*body)[0] | ((*body)[1] << 8)));
        }
    });
    auto sender = [&](const std::string& data) {
        for (int i = 0; i < kPerThread; ++i) cp.Send_Msg(pair.ServerIO(), data, 1, "PR");
    };
    std::thread a(sender, std::string(40, 'a')), b(sender, "Příchod");
    a.join();
    b.join();
    reader.join();
    ASSERT_EQ(numbers.size(), 2u * kPerThread);
    for (int i = 0; i < 2 * kPerThread; ++i) ASSERT_EQ(numbers[i], i + 1);
}

TEST(Decode, TextAndBytes) {
    using P = TCommunicationProtocol;
    EXPECT_EQ(P::Decode(Bytes{'A', 0, 'B'}, "ANSI"), "AB");
    EXPECT_EQ(P::Decode(Bytes{0xE9}, "ANSI"), "é");
    EXPECT_EQ(P::Decode(Bytes{0xE9}, "UTF8"), "");
    EXPECT_EQ(P::Decode(Bytes{}, "UTF8"), "");
    EXPECT_EQ(P::Decode(Bytes{'x'}, "utf8"), "");  // unknown names convert nothing
    EXPECT_EQ(P::Decode("Příchod", "UTF8", false).size(), 9u);
    EXPECT_EQ(P::Decode("Př", "ANSI", true), (Bytes{'P', 0x59}));
    Bytes keep{0, 0, 7};
    P::Decode("M", "ANSI", false, keep);
    EXPECT_EQ(keep, (Bytes{'M', 0, 7}));
    EXPECT_FALSE(utf8::IsValid("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(utf8::IsValid("\xC0\x80"));      // overlong
    EXPECT_EQ(utf8::EscapeControls("a\r\nb\x01"), "a\\r\\nb\\x01");
}

// The frame trace: both directions with their bytes, malformed frames with what was wrong,
// bounded, and nothing at all without a trace.
TEST_F(Engine, TheTraceKeepsTheLastFramesBothWaysWithWhatWasWrong) {
    Receive(Frame(1, 0, "AB", "x"));  // before the trace: not recorded
    auto trace = std::make_shared<FrameTrace>(4);
    cp.SetTrace(trace);
    const Bytes first = Frame(2, 7, "PR", "Příchod");
    Receive(first);
    cp.Send_Msg(pair.ServerIO(), "Ahoj", 7, "OK");
    Receive(Frame(9, 7, "AB", std::string("\xC3\x28", 2), 0x00));
    std::vector<TracedFrame> frames = trace->Since(0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].direction, TracedFrame::Direction::In);
    EXPECT_EQ(frames[0].bytes, first);
    EXPECT_EQ(frames[0].data, "Příchod");
    EXPECT_EQ(frames[0].problem, "");
    EXPECT_EQ(frames[1].direction, TracedFrame::Direction::Out);
    EXPECT_EQ(frames[1].bytes, Frame(1, 7, "OK", "Ahoj"));
    EXPECT_EQ(frames[2].problem,
              "nesouhlasi souslednost zprav MyLastNum:2 | OtherReceivedNum:9; spatny ukoncovaci "
              "znak; data nejsou platne UTF-8");

    // Bounded: the oldest goes; a frame's bytes beyond the cap are cut, its size kept.
    cp.Send_Msg(pair.ServerIO(), std::string(5000, 'a'), 7, "BG");
    Receive(Frame(10, 7, "EE", ""));  // an echo request, and its answer
    frames = trace->Since(0);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].cmd, "AB");
    EXPECT_EQ(frames[1].bytes.size(), FrameTrace::kMaxBytes);
    EXPECT_EQ(frames[1].length, 5009u);
    EXPECT_EQ(frames[2].cmd, "EE");
    EXPECT_EQ(frames[3].cmd, "EO");
    EXPECT_EQ(trace->Since(frames[2].seq).size(), 1u);

    // A length that cannot hold a frame is kept as the bytes it was.
    ConnectedPair p;
    p.Client().Send(Bytes{3, 0, 1, 0});
    EXPECT_EQ(cp.Receive_Msg(p.ServerIO(), 2000), nullptr);
    EXPECT_EQ(trace->Since(0).back().problem, "neplatna delka zpravy: 3");
    EXPECT_EQ(trace->Since(0).back().bytes, (Bytes{3, 0}));
}

// The traces of a process share one budget: the more traces, the fewer frames each keeps,
// and never fewer than the last few.
TEST_F(Engine, TracesShareOneBudget) {
    const auto budget = std::make_shared<FrameTraceBudget>(256 * 1024);
    std::vector<std::shared_ptr<FrameTrace>> traces;
    const auto fill = [&](FrameTrace& t) {
        cp.SetTrace(std::shared_ptr<FrameTrace>(std::shared_ptr<FrameTrace>{}, &t));
        for (int i = 0; i < 300; ++i) cp.Send_Msg(pair.ServerIO(), std::string(100, 'x'), 7, "OK");
        cp.SetTrace(nullptr);
    };
    for (const std::size_t count : {1u, 10u, 1000u}) {
        SCOPED_TRACE(count);
        traces.clear();
        for (std::size_t i = 0; i < count; ++i)
            traces.push_back(std::make_shared<FrameTrace>(200, budget));
        EXPECT_EQ(budget->Traces(), count);
        fill(*traces.front());
        const std::size_t frames = traces.front()->Since(0).size();
        if (count == 1) {
            EXPECT_EQ(frames, 200u) << "the depth bounds a trace with room";
        } else if (count == 1000) {
            EXPECT_EQ(frames, FrameTrace::kMinFrames);
        } else {
            EXPECT_LE(traces.front()->Bytes(), budget->PerTrace());
        }
        std::size_t total = 0;
        for (const auto& t : traces) total += t->Bytes();
        EXPECT_LE(total, std::max(budget->Bytes(), count * FrameTrace::kMinFrames * 512));
    }
    traces.clear();
    EXPECT_EQ(budget->Traces(), 0u);
}

TEST(FrameTraceBook, KeepsATerminalsTraceAfterItLeftUntilItComesBackOrRoomRunsOut) {
    FrameTraceBook book;
    auto first = std::make_shared<FrameTrace>(1);
    book.Attach(5, first);
    book.Detach(5, nullptr);  // another connection's leaving changes nothing
    book.Detach(5, first.get());
    EXPECT_EQ(book.Find(5), first);
    auto again = std::make_shared<FrameTrace>(1);
    book.Attach(5, again);
    EXPECT_EQ(book.Find(5), again);
    EXPECT_EQ(book.Find(6), nullptr);
    book.Detach(5, again.get());
    // Terminals gone: only the last kKeptAfterLeaving stay.
    for (std::uint16_t id = 100; id < 100 + FrameTraceBook::kKeptAfterLeaving; ++id) {
        auto t = std::make_shared<FrameTrace>(1);
        book.Attach(id, t);
        book.Detach(id, t.get());
    }
    EXPECT_EQ(book.Find(5), nullptr);
    EXPECT_NE(book.Find(100), nullptr);
}

TEST(FrameTraceBook, MakesRoomByTheTerminalGoneTheLongestAlsoAfterItCameBack) {
    FrameTraceBook book(2);
    std::map<std::uint16_t, std::shared_ptr<FrameTrace>> t;
    const auto come = [&](std::uint16_t id) {
        t[id] = std::make_shared<FrameTrace>(1);
        book.Attach(id, t[id]);
    };
    const auto go = [&](std::uint16_t id) { book.Detach(id, t[id].get()); };
    come(1), come(2), come(3);
    go(1), go(2);
    come(1), go(1);  // 1 came back and left again: now 2 has been gone the longest
    EXPECT_EQ(book.Departed(), 2u);
    go(3);
    EXPECT_EQ(book.Find(2), nullptr);
    EXPECT_EQ(book.Find(1), t[1]);
    EXPECT_EQ(book.Find(3), t[3]);
    go(3);  // a second leaving of the same link changes nothing
    EXPECT_EQ(book.Departed(), 2u);
    come(3);  // connected again: no longer among the departed
    EXPECT_EQ(book.Departed(), 1u);
    EXPECT_EQ(book.Find(3), t[3]);
}
