// The frame codec against frames built byte by byte by the test oracle.
#include "protocol/FrameCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Frames.h"

using protocol::Bytes;
using protocol::FrameParser;
using protocol::WireFrame;
using Status = protocol::FrameParser::Status;

namespace {

// One row of the round-trip table. cmd and wireCmd differ where the two-byte field cuts the
// command: EEX goes in and EE comes back.
struct Case {
    const char* name;
    std::uint16_t number;
    std::uint16_t id;
    std::string cmd;      // as given to the encoder
    std::string data;     // UTF-8
    std::string wireCmd;  // what the command field decodes back to
};

const std::vector<Case>& RoundTrips() {
    // Built once, on the first call, since the last row alone holds 65526 bytes. "Pé" is three
    // bytes in UTF-8 but two characters, so it shows that the cut to two counts characters.
    static const std::vector<Case> cases = {
        {"echo request, no data", 3, 258, "EE", "", "EE"},
        {"one-letter command", 4, 258, "M", "Příchod", "M"},
        {"passage", 1, 1000, "PR", "karta 123", "PR"},
        {"numbers and identifier at 16-bit edges", 65535, 65535, "OK", "x", "OK"},
        {"zero number and identifier", 0, 0, "SD", "", "SD"},
        {"empty command", 7, 9, "", "data", ""},
        {"three characters are cut to two", 2, 5, "EEX", "", "EE"},
        {"Latin-1 command character", 2, 5, "Pé", "", "Pé"},
        {"four-byte UTF-8 data", 8, 12, "ZP", "🙂 porada", "ZP"},
        {"data at the limit", 1, 1, "PR", std::string(protocol::kMaxDataBytes, 'a'), "PR"},
    };
    return cases;
}

// Feeds the bytes in pieces of the given sizes (the last piece takes the rest) and collects
// the frames, checking that the parser never takes a byte beyond a frame's end.
std::vector<WireFrame> FeedInPieces(FrameParser& p, const Bytes& bytes,
                                    const std::vector<std::size_t>& pieces) {
    std::vector<WireFrame> out;
    std::size_t pos = 0;
    std::size_t piece = 0;
    while (pos < bytes.size()) {
        // A piece may be 0 bytes: the inner loop is then skipped and the next piece takes over at
        // the same position.
        const std::size_t size = piece < pieces.size() ? std::min(pieces[piece], bytes.size() - pos)
                                                       : bytes.size() - pos;
        ++piece;
        std::size_t off = 0;
        // Feed stops at the end of a frame, so a piece that reaches into the next frame needs
        // another call for what is left.
        while (off < size) {
            const auto r = p.Feed(bytes.data() + pos + off, size - off);
            off += r.consumed;
            if (r.status == Status::Frame) {
                out.push_back(p.TakeFrame());
            } else if (r.status == Status::ShortLength) {
                // Frames completed before the bad length are still returned; the rest of the input
                // is not fed.
                return out;
            } else {
                EXPECT_EQ(off, size) << "NeedMore must take every byte given";
            }
        }
        pos += size;
    }
    return out;
}

}  // namespace

// Encoder and parser are judged separately: the bytes must first match the oracle's frame, so that
// a layout mistake shared by both sides cannot cancel itself out.
TEST(FrameCodec, RoundTripTable) {
    for (const Case& c : RoundTrips()) {
        SCOPED_TRACE(c.name);
        const Bytes wire = protocol::EncodeFrame(c.number, c.id, c.cmd, c.data);
        // The command field as a terminal fills it: one byte per character of the cut command.
        std::string oracleCmd;
        const auto field = protocol::CommandField(c.cmd);
        // Zero bytes are padding and are left out, so "M" hands the oracle one character and the
        // empty command none.
        for (auto b : field)
            if (b) oracleCmd.push_back(char(b));
        EXPECT_EQ(wire, testsupport::Frame(c.number, c.id, oracleCmd, c.data));
        // This overload starts from the field's raw bytes instead of the command text and must
        // arrive at the same frame.
        EXPECT_EQ(protocol::EncodeFrame(WireFrame{c.number, c.id, field, c.data, 0xFF}), wire);

        FrameParser p;
        const auto r = p.Feed(wire.data(), wire.size());
        ASSERT_EQ(r.status, Status::Frame);
        EXPECT_EQ(r.consumed, wire.size());
        const WireFrame f = p.TakeFrame();
        EXPECT_EQ(f.number, c.number);
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.Command(), c.wireCmd);
        EXPECT_EQ(f.data, c.data);
        EXPECT_EQ(f.Text(), c.data);
        EXPECT_TRUE(f.DataWellFormed());
        EXPECT_TRUE(f.EndByteOk());
        // Nothing may stay behind in the parser once the frame has been taken.
        EXPECT_EQ(p.Pending(), 0u);
    }
}

// In the first frame the length is 7 because there is no data, and identifier 258, 0x0102, goes
// out low byte first as 02 01. In the second, "Příchod" takes 9 bytes in UTF-8, so the length is
// 16 (0x10), and the unused second command byte is zero.
TEST(FrameCodec, ByteExamplesOfTheTerminalLayout) {
    EXPECT_EQ(protocol::EncodeFrame(3, 258, "EE", ""),
              (Bytes{0x07, 0x00, 0x03, 0x00, 0x02, 0x01, 0x45, 0x45, 0xFF}));
    EXPECT_EQ(protocol::EncodeFrame(4, 258, "M", "Příchod"),
              (Bytes{0x10, 0x00, 0x04, 0x00, 0x02, 0x01, 0x4D, 0x00, 0x50, 0xC5, 0x99, 0xC3, 0xAD,
                     0x63, 0x68, 0x6F, 0x64, 0xFF}));
    const Bytes longest = protocol::EncodeFrame(1, 1, "PR", std::string(65526, 'a'));
    // 65526 data bytes plus 7 make a length of 65533; the length field's own two bytes bring the
    // frame to 65535.
    EXPECT_EQ(longest.size(), 65535u);
    EXPECT_EQ(longest[0] | (longest[1] << 8), 65533);
}

TEST(FrameCodec, EveryTwoPieceSplitOfTwoFramesFedByteByByteToo) {
    Bytes stream = testsupport::Frame(1, 1000, "OK", "Příchod: karta 1");
    const Bytes second = testsupport::Frame(0, 1000, "EE", "");
    stream.insert(stream.end(), second.begin(), second.end());

    // The first frame has 27 bytes (18 of data) and the second 9. The cuts from 0 to 36 therefore
    // fall inside both length fields, within two-byte characters, exactly between the frames, and
    // at either end, where one piece holds the whole stream.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        FrameParser p;
        const auto frames = FeedInPieces(p, stream, {cut});
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].Text(), "Příchod: karta 1");
        EXPECT_EQ(frames[1].Command(), "EE");
    }
    FrameParser p;
    // With one byte per call even the length field arrives in halves, so all progress has to live
    // in the parser.
    const auto frames = FeedInPieces(p, stream, std::vector<std::size_t>(stream.size(), 1));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].number, 1);
    EXPECT_EQ(frames[0].id, 1000);
    EXPECT_EQ(frames[0].Command(), "OK");
    EXPECT_EQ(frames[1].number, 0);
}

TEST(FrameCodec, WantedTellsABlockingReaderExactlyWhatToRead) {
    const Bytes a = testsupport::Frame(1, 7, "PR", "abc");
    const Bytes b = testsupport::Frame(2, 7, "PR", "de");
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    FrameParser p;
    std::size_t pos = 0;
    std::vector<WireFrame> frames;
    // The reads are 2 and 10 bytes for the first frame, then 2 and 9 for the second: each length
    // field, then the body it announces.
    while (pos < stream.size()) {
        const std::size_t want = p.Wanted();
        // A want of 0 would leave pos where it is and repeat the loop forever, so the test stops
        // here.
        ASSERT_GT(want, 0u);
        const auto r = p.Feed(stream.data() + pos, want);
        EXPECT_EQ(r.consumed, want);
        pos += want;
        if (r.status == Status::Frame) frames.push_back(p.TakeFrame());
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].data, "de");
}

TEST(FrameCodec, APartialFrameSurvivesUntilTheRestArrives) {
    const Bytes wire = testsupport::Frame(5, 9, "PR", "karta");
    FrameParser p;
    // One byte is half a length field, too little to know the length.
    EXPECT_EQ(p.Feed(wire.data(), 1).status, Status::NeedMore);
    EXPECT_FALSE(p.HaveLength());
    EXPECT_EQ(p.Feed(wire.data() + 1, 4).status, Status::NeedMore);
    EXPECT_TRUE(p.HaveLength());
    // "karta" is 5 bytes, so the length is 12 and the frame 14. The 5 bytes fed so far are the
    // length field and 3 of the body, which leaves 9 wanted.
    EXPECT_EQ(p.Length(), 12);
    EXPECT_EQ(p.Pending(), 5u);
    EXPECT_EQ(p.Wanted(), wire.size() - 5);
    const auto r = p.Feed(wire.data() + 5, wire.size() - 5);
    ASSERT_EQ(r.status, Status::Frame);
    EXPECT_EQ(p.TakeFrame().Text(), "karta");
}

// endOk, wellFormed and text count only in rows that expect Status::Frame; a ShortLength row is
// finished before they are compared.
struct Malformed {
    const char* name;
    Bytes wire;
    Status status;
    bool endOk;
    bool wellFormed;
    std::string text;
};

TEST(FrameCodec, MalformedInput) {
    // Bytes follow the length field on purpose: the loop below checks that only the first 2 of
    // these 8 are taken.
    Bytes lengthSix = {0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x50, 0x52};
    Bytes lengthZero = {0x00, 0x00};
    Bytes lengthSeven = testsupport::Frame(1, 1, "PR", "");
    // The largest length field there is: the body fills all of it.
    Bytes lengthMax = {0xFF, 0xFF};
    {
        // Only the body is borrowed; the copy skips the length field already written above. 65528
        // data bytes plus 7 make 65535, a frame the parser must accept although its data is over
        // the encoder's limit.
        const Bytes body = testsupport::Frame(1, 1, "PR", std::string(65528, 'b'));
        lengthMax.insert(lengthMax.end(), body.begin() + 2, body.end());
    }
    // Ill-formed text does not disturb the framing: those rows still complete a frame, with empty
    // text. The samples are a lead byte without its continuation (C3 28), two bytes for a
    // character that fits in one (C0 AF), a surrogate (ED A0 80), and a three-byte character cut
    // after two (E2 82).
    const std::vector<Malformed> cases = {
        {"length 6: one below the shortest frame", lengthSix, Status::ShortLength, false, false,
         ""},
        {"length 0", lengthZero, Status::ShortLength, false, false, ""},
        {"length 7: the shortest frame", lengthSeven, Status::Frame, true, true, ""},
        {"length 65535: the largest field", lengthMax, Status::Frame, true, true,
         std::string(65528, 'b')},
        {"wrong end byte", testsupport::Frame(1, 1, "PR", "x", 0x00), Status::Frame, false, true,
         "x"},
        {"ill-formed UTF-8", testsupport::Frame(1, 1, "PR", "\xC3\x28"), Status::Frame, true, false,
         ""},
        {"overlong UTF-8", testsupport::Frame(1, 1, "PR", "\xC0\xAF"), Status::Frame, true, false,
         ""},
        {"encoded surrogate", testsupport::Frame(1, 1, "PR", "\xED\xA0\x80"), Status::Frame, true,
         false, ""},
        {"truncated UTF-8 sequence", testsupport::Frame(1, 1, "PR", "ab\xE2\x82"), Status::Frame,
         true, false, ""},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        FrameParser p;
        const auto r = p.Feed(c.wire.data(), c.wire.size());
        ASSERT_EQ(r.status, c.status);
        if (c.status == Status::ShortLength) {
            EXPECT_EQ(r.consumed, 2u) << "nothing behind the length field is taken";
            EXPECT_TRUE(p.Broken());
            EXPECT_EQ(p.Feed(c.wire.data(), c.wire.size()).consumed, 0u);
            p.Reset();
            EXPECT_FALSE(p.Broken());
            // No frame was completed, so there is none to take.
            continue;
        }
        EXPECT_EQ(r.consumed, c.wire.size());
        const WireFrame f = p.TakeFrame();
        EXPECT_EQ(f.EndByteOk(), c.endOk);
        EXPECT_EQ(f.DataWellFormed(), c.wellFormed);
        EXPECT_EQ(f.Text(), c.text);
        // The bytes are kept as received, well-formed or not.
        EXPECT_EQ(f.data.size(), c.wire.size() - 9);
    }
}

TEST(FrameCodec, EncoderRefusesDataOnePastTheLimit) {
    // The byte already present shows that a refusal neither appends to the output nor clears it.
    Bytes out = {0x01};
    EXPECT_NO_THROW(protocol::AppendFrame(out, 1, 1, "PR", std::string(65526, 'a')));
    // Set back because the accepted frame above was appended to it.
    out = {0x01};
    EXPECT_THROW(protocol::AppendFrame(out, 1, 1, "PR", std::string(65527, 'a')),
                 std::length_error);
    EXPECT_EQ(out, Bytes{0x01}) << "a refused frame leaves the output untouched";
    // The limit has to hold for the WireFrame overload too.
    EXPECT_THROW(protocol::EncodeFrame(WireFrame{1, 1, {'P', 'R'}, std::string(65527, 'a'), 0xFF}),
                 std::length_error);
}

TEST(FrameCodec, CommandFieldKeepsTheLowByteOfEachCharacter) {
    EXPECT_EQ(protocol::CommandField("M"), (std::array<std::uint8_t, 2>{0x4D, 0x00}));
    // The high byte 01 is dropped, so this character cannot be recovered by decoding, whereas é
    // (U+00E9) fits in one byte and can.
    EXPECT_EQ(protocol::CommandField("č"), (std::array<std::uint8_t, 2>{0x0D, 0x00}));  // U+010D
    EXPECT_EQ(protocol::CommandField(""), (std::array<std::uint8_t, 2>{0x00, 0x00}));
    const std::uint8_t zeros[] = {0, 0};
    EXPECT_EQ(protocol::AnsiDecode(zeros, 2), "");
    // A zero is skipped in front of a character as well as behind it, so the decoded text does not
    // tell which position the character held.
    const std::uint8_t mixed[] = {0, 0xE9};
    EXPECT_EQ(protocol::AnsiDecode(mixed, 2), "é");
}
