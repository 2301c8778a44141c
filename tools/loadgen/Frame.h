// Terminal frames for the load generator: building them and cutting them out of a byte
// stream that arrives in arbitrary pieces (non-blocking sockets), over the shared codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/FrameCodec.h"

namespace loadgen {

using Bytes = protocol::Bytes;

struct Frame {
    std::uint16_t number = 0;
    std::uint16_t id = 0;
    std::string cmd;   // decoded, at most two characters
    std::string data;  // UTF-8; empty when the bytes were not well-formed
    std::uint8_t end = 0;
};

// Appends one frame to out. Data beyond the 16-bit frame size is refused with
// std::length_error.
inline void AppendFrame(Bytes& out, std::uint16_t number, std::uint16_t id, std::string_view cmd,
                        std::string_view data) {
    protocol::AppendFrame(out, number, id, cmd, data);
}

// Echo frames carry the sender's count unchanged; every other frame advances it.
inline bool IsEchoCommand(std::string_view cmd) {
    return cmd == "EE" || cmd == "EO";
}

// Reassembles frames from the pieces that a socket hands over.
class FrameReader {
public:
    void Append(const std::uint8_t* data, std::size_t size);
    // The next complete frame, or nothing until more bytes arrive.
    std::optional<Frame> Next();
    // A length field below the shortest frame: the stream cannot be trusted any more.
    bool Broken() const { return parser_.Broken(); }
    // Bytes received and not yet handed out as a frame.
    std::size_t Buffered() const { return parser_.Pending() + buf_.size() - pos_; }

private:
    protocol::FrameParser parser_;
    Bytes buf_;  // received, not yet fed to the parser (it stops at each frame's end)
    std::size_t pos_ = 0;
};

}  // namespace loadgen
