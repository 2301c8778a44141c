#include "tools/loadgen/Frame.h"

#include <stdexcept>

#include "protocol/UCommunicationProtocol.h"

namespace loadgen {

namespace {

constexpr std::size_t kMaxData = TCommunicationProtocol::kMaxDataBytes;
constexpr std::uint16_t kMinLength = TCommunicationProtocol::kMinLength;

void PutU16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v & 0xFF));
    out.push_back(std::uint8_t(v >> 8));
}

std::uint16_t GetU16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | (p[1] << 8));
}

}  // namespace

void AppendFrame(Bytes& out, std::uint16_t number, std::uint16_t id, std::string_view cmd,
                 std::string_view data) {
    if (data.size() > kMaxData) throw std::length_error("frame data too long");
    const net::Bytes cmdBytes = TCommunicationProtocol::Decode(std::string(cmd), "ANSI", true);
    out.reserve(out.size() + data.size() + 9);
    PutU16(out, std::uint16_t(data.size() + 7));
    PutU16(out, number);
    PutU16(out, id);
    out.push_back(cmdBytes.size() > 0 ? cmdBytes[0] : 0);
    out.push_back(cmdBytes.size() > 1 ? cmdBytes[1] : 0);
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(0xFF);
}

void FrameReader::Append(const std::uint8_t* data, std::size_t size) {
    // Drop what has been consumed before growing, so a long-lived link keeps a small buffer.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 4096) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), data, data + size);
}

std::optional<Frame> FrameReader::Next() {
    if (broken_ || Buffered() < 2) return std::nullopt;
    const std::uint8_t* p = buf_.data() + pos_;
    const std::uint16_t length = GetU16(p);
    if (length < kMinLength) {
        broken_ = true;
        return std::nullopt;
    }
    if (Buffered() < std::size_t(length) + 2) return std::nullopt;
    const std::uint8_t* body = p + 2;
    Frame f;
    f.number = GetU16(body);
    f.id = GetU16(body + 2);
    f.cmd = TCommunicationProtocol::Decode(net::Bytes(body + 4, body + 6), "ANSI");
    f.data = TCommunicationProtocol::Decode(net::Bytes(body + 6, body + length - 1), "UTF8");
    f.end = body[length - 1];
    pos_ += std::size_t(length) + 2;
    return f;
}

}  // namespace loadgen
