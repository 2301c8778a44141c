/*
 * Turns frames into bytes and a byte stream back into frames. A frame is a 16-bit length, then
 * number, id, a two-byte command, the data and an end byte; the length does not count itself. The
 * parser keeps partial input between Feed calls, which may split a frame anywhere. Once Feed
 * reports a frame, TakeFrame must collect it before more input is accepted.
 */
#include "protocol/FrameCodec.h"

#include <algorithm>
#include <stdexcept>

#include "common/Utf8.h"

namespace protocol {

namespace {

void PutU16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v & 0xFF));
    out.push_back(std::uint8_t(v >> 8));
}

std::uint16_t GetU16(const std::uint8_t* p) {
    // Low byte first, whatever the host's byte order: 0x34 0x12 gives 0x1234.
    return std::uint16_t(p[0] | (p[1] << 8));
}

void AppendFields(Bytes& out, std::uint16_t number, std::uint16_t id,
                  const std::array<std::uint8_t, 2>& cmdField, std::string_view data,
                  std::uint8_t end) {
    // Checked before anything is appended, so an oversized frame leaves out unchanged.
    if (data.size() > kMaxDataBytes)
        throw std::length_error("frame data of " + std::to_string(data.size()) +
                                " bytes exceeds the limit of 65526 bytes");
    out.reserve(out.size() + data.size() + kMinLength + kLengthFieldBytes);
    PutU16(out, std::uint16_t(data.size() + kMinLength));
    PutU16(out, number);
    PutU16(out, id);
    out.insert(out.end(), cmdField.begin(), cmdField.end());
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(end);
}

}  // namespace

// Keeps the low byte of each UTF-16 unit, so U+0159 becomes 0x59. Text beyond size is cut; bytes
// past a shorter text are left untouched, so the caller zeroes them first.
void AnsiEncode(std::string_view text, std::uint8_t* out, std::size_t size) {
    const std::u16string units = utf8::ToUtf16(text);
    for (std::size_t i = 0; i < units.size() && i < size; ++i)
        out[i] = std::uint8_t(units[i] & 0xFF);
}

std::string AnsiDecode(const std::uint8_t* bytes, std::size_t size) {
    std::string s;
    // Zero bytes are skipped, which drops the padding of a one-character command.
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) utf8::Append(s, bytes[i]);
    return s;
}

std::array<std::uint8_t, 2> CommandField(std::string_view cmd) {
    std::array<std::uint8_t, 2> field{};
    AnsiEncode(cmd, field.data(), field.size());
    return field;
}

bool WireFrame::DataWellFormed() const {
    return utf8::IsValid(data);
}

std::string WireFrame::Text() const {
    return DataWellFormed() ? data : std::string();
}

void AppendFrame(Bytes& out, std::uint16_t number, std::uint16_t id, std::string_view cmd,
                 std::string_view data, std::uint8_t end) {
    AppendFields(out, number, id, CommandField(cmd), data, end);
}

Bytes EncodeFrame(std::uint16_t number, std::uint16_t id, std::string_view cmd,
                  std::string_view data, std::uint8_t end) {
    Bytes out;
    AppendFrame(out, number, id, cmd, data, end);
    return out;
}

// Copies the command bytes as they are, without the lossy text conversion.
Bytes EncodeFrame(const WireFrame& frame) {
    Bytes out;
    AppendFields(out, frame.number, frame.id, frame.cmdField, frame.data, frame.end);
    return out;
}

// Consumes at most one frame and returns how many bytes it used; the caller must offer the rest
// again. While a frame waits to be taken, it uses none.
FrameParser::Result FrameParser::Feed(const std::uint8_t* data, std::size_t size) {
    if (broken_) return {Status::ShortLength, 0};
    if (complete_) return {Status::Frame, 0};
    std::size_t used = 0;
    if (!haveLength_) {
        const std::size_t take = std::min(size, head_.size() - headHave_);
        std::copy(data, data + take, head_.begin() + static_cast<std::ptrdiff_t>(headHave_));
        headHave_ += take;
        used += take;
        if (headHave_ < head_.size()) return {Status::NeedMore, used};
        haveLength_ = true;
        length_ = GetU16(head_.data());
        if (length_ < kMinLength) {
            // The start of the next frame is now unknown, so every later Feed fails until Reset.
            broken_ = true;
            return {Status::ShortLength, used};
        }
        body_.clear();
        body_.reserve(length_);
    }
    const std::size_t take = std::min(size - used, std::size_t(length_) - body_.size());
    body_.insert(body_.end(), data + used, data + used + take);
    used += take;
    if (body_.size() < length_) return {Status::NeedMore, used};
    complete_ = true;
    return {Status::Frame, used};
}

// Before the length is known, this is only what the length field lacks, so reading no more than
// this never runs into the next frame.
std::size_t FrameParser::Wanted() const {
    if (broken_ || complete_) return 0;
    if (!haveLength_) return head_.size() - headHave_;
    return std::size_t(length_) - body_.size();
}

std::size_t FrameParser::Pending() const {
    return headHave_ + body_.size();
}

WireFrame FrameParser::TakeFrame() {
    if (!complete_) throw std::logic_error("FrameParser::TakeFrame without a complete frame");
    WireFrame f;
    const std::uint8_t* b = body_.data();
    f.number = GetU16(b);
    f.id = GetU16(b + 2);
    f.cmdField = {b[4], b[5]};
    // A length of 9 leaves two data bytes, b[6] and b[7], before the end byte b[8].
    f.data.assign(b + 6, b + length_ - 1);
    f.end = b[length_ - 1];
    // Comes last, because it clears the body and length read above.
    Reset();
    return f;
}

void FrameParser::Reset() {
    headHave_ = 0;
    haveLength_ = false;
    length_ = 0;
    body_.clear();
    complete_ = false;
    broken_ = false;
}

}  // namespace protocol
