/*
 * Turns the bytes of a link into frames: Append queues what was received, and Next feeds it to the
 * parser until one frame is complete. Bytes of an unfinished frame carry over to later calls
 * through the parser's state.
 */
#include "tools/loadgen/Frame.h"

namespace loadgen {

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
    // A broken parser ends the loop for good, so an empty result means either more bytes are
    // needed or the stream is unusable.
    while (pos_ < buf_.size() && !parser_.Broken()) {
        const auto r = parser_.Feed(buf_.data() + pos_, buf_.size() - pos_);
        pos_ += r.consumed;
        if (r.status != protocol::FrameParser::Status::Frame) continue;
        const protocol::WireFrame w = parser_.TakeFrame();
        Frame f;
        f.number = w.number;
        f.id = w.id;
        f.cmd = w.Command();
        f.data = w.Text();
        f.end = w.end;
        return f;
    }
    return std::nullopt;
}

}  // namespace loadgen
