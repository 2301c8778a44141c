/*
 * Numbers outgoing frames from one running count, and rebuilds each incoming frame by asking the
 * link for as many bytes as the parser still wants.
 */
#include "server/tests/TestTerminal.h"

#include <chrono>

#include "protocol/FrameCodec.h"
#include "tests/support/Frames.h"

namespace testsupport {

void TestTerminal::Send(std::uint16_t id, const std::string& cmd, const std::string& data) {
    // Incremented before use, so the first frame carries 1; after 65535 the 16-bit count wraps to
    // 0.
    link_.Send(Frame(++sent_, id, cmd, data));
}

void TestTerminal::SendEcho(std::uint16_t id, const std::string& cmd) {
    link_.Send(Frame(sent_, id, cmd, ""));
}

std::optional<RxFrame> TestTerminal::Read(int timeoutMs) {
    protocol::FrameParser parser;
    while (parser.Wanted() > 0) {
        // Each part gets the full timeout, so a frame that takes several reads may last longer
        // than timeoutMs.
        auto part = link_.Read(parser.Wanted(), timeoutMs);
        if (!part) return std::nullopt;
        // A bad length ends the read with the same empty result as a link that delivered nothing.
        if (parser.Feed(part->data(), part->size()).status ==
            protocol::FrameParser::Status::ShortLength)
            return std::nullopt;
    }
    const protocol::WireFrame w = parser.TakeFrame();
    RxFrame f;
    f.number = w.number;
    f.id = w.id;
    f.cmd = w.Command();
    f.data = w.data;  // as received, so that tests see ill-formed bytes too
    f.end = w.end;
    return f;
}

std::optional<RxFrame> TestTerminal::ReadCmd(const std::string& cmd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        // Dropped frames use up the shared time: after 1200 of 3000 ms, the next read gets 1800.
        // At least 1 is passed, as the deadline may pass after the loop's check.
        auto f = Read(int(std::max<long>(1, left)));
        if (!f) return std::nullopt;
        if (f->cmd == cmd) return f;
    }
    return std::nullopt;
}

}  // namespace testsupport
