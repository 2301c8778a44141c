// The terminals' frame on the wire, and nothing else: bytes in, fields out and back. No
// sockets, no counters, no logging, so every piece that speaks the frame shares this one
// layout (engine, tools, tests).
//
//   length (u16 LE) = data bytes + 7 | number (u16 LE) | identifier (u16 LE)
//   | command (2 bytes, one byte per character, zero padded) | data (UTF-8) | end byte 0xFF
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kLengthFieldBytes = 2;
// Number, identifier, command and end byte: the shortest body a length field may announce.
inline constexpr std::uint16_t kMinLength = 7;
// The most data that keeps the whole frame within 16-bit sizes (frame of 65535 bytes).
inline constexpr std::size_t kMaxDataBytes = 65526;
inline constexpr std::uint8_t kEndByte = 0xFF;

// The one-byte-per-character ("ANSI") form of the command field. Text to bytes: byte i
// gets the low eight bits of UTF-16 unit i, for as many units as fit in size; bytes beyond
// the text keep their values.
void AnsiEncode(std::string_view text, std::uint8_t* out, std::size_t size);
// Bytes to text: zero bytes are skipped, every other byte is the character of its value.
std::string AnsiDecode(const std::uint8_t* bytes, std::size_t size);
// A command's two-byte field; a shorter command leaves zeros behind it.
std::array<std::uint8_t, 2> CommandField(std::string_view cmd);

// One frame as it travels. data holds the bytes exactly as received.
struct WireFrame {
    std::uint16_t number = 0;
    std::uint16_t id = 0;
    std::array<std::uint8_t, 2> cmdField{};
    std::string data;
    std::uint8_t end = kEndByte;

    std::string Command() const { return AnsiDecode(cmdField.data(), cmdField.size()); }
    bool EndByteOk() const { return end == kEndByte; }
    bool DataWellFormed() const;
    // The data as text: empty when the bytes are not well-formed UTF-8.
    std::string Text() const;
};

// Appends the frame's bytes to out. Data above kMaxDataBytes throws std::length_error
// and leaves out untouched.
void AppendFrame(Bytes& out, std::uint16_t number, std::uint16_t id, std::string_view cmd,
                 std::string_view data, std::uint8_t end = kEndByte);
Bytes EncodeFrame(std::uint16_t number, std::uint16_t id, std::string_view cmd,
                  std::string_view data, std::uint8_t end = kEndByte);
Bytes EncodeFrame(const WireFrame& frame);

// Cuts frames out of a byte stream that arrives in pieces of any size. It keeps a partial
// frame between calls, so a reader may stop at any byte (a read timeout, a non-blocking
// socket) and go on later where it stopped.
class FrameParser {
public:
    enum class Status {
        NeedMore,     // every byte given was taken; the frame is not complete yet
        Frame,        // a frame is complete: TakeFrame(); bytes after it were not taken
        ShortLength,  // the length field cannot hold a frame: the stream has lost its framing
    };
    struct Result {
        Status status;
        std::size_t consumed;  // bytes taken from the input
    };

    // Takes bytes up to the end of the current frame at most.
    Result Feed(const std::uint8_t* data, std::size_t size);
    // Bytes still missing from the part being read: the length field, then the body. Reading
    // exactly this many and feeding them keeps a blocking reader from reading past a frame.
    std::size_t Wanted() const;
    // True once the length field has been read and the body is awaited or being read.
    bool HaveLength() const { return haveLength_; }
    // The announced body length; valid once HaveLength().
    std::uint16_t Length() const { return length_; }
    // Bytes of the frame in progress (length field included).
    std::size_t Pending() const;
    // The complete frame after Feed returned Status::Frame; the parser then starts afresh.
    WireFrame TakeFrame();
    // After ShortLength nothing is taken until Reset.
    bool Broken() const { return broken_; }
    void Reset();

private:
    std::array<std::uint8_t, kLengthFieldBytes> head_{};
    std::size_t headHave_ = 0;
    bool haveLength_ = false;
    std::uint16_t length_ = 0;
    Bytes body_;
    bool complete_ = false;
    bool broken_ = false;
};

}  // namespace protocol
