#include "server/tests/TestTerminal.h"

#include <chrono>

#include "tests/support/Frames.h"

namespace testsupport {

void TestTerminal::Send(std::uint16_t id, const std::string& cmd, const std::string& data) {
    link_.Send(Frame(++sent_, id, cmd, data));
}

void TestTerminal::SendEcho(std::uint16_t id, const std::string& cmd) {
    link_.Send(Frame(sent_, id, cmd, ""));
}

std::optional<RxFrame> TestTerminal::Read(int timeoutMs) {
    auto head = link_.Read(2, timeoutMs);
    if (!head) return std::nullopt;
    const std::size_t len = (*head)[0] | ((*head)[1] << 8);
    auto body = link_.Read(len, timeoutMs);
    if (!body || len < 7) return std::nullopt;
    RxFrame f;
    f.number = std::uint16_t((*body)[0] | ((*body)[1] << 8));
    f.id = std::uint16_t((*body)[2] | ((*body)[3] << 8));
    for (int i = 4; i < 6; ++i)
        if ((*body)[i]) f.cmd += char((*body)[i]);
    f.data.assign(body->begin() + 6, body->end() - 1);
    f.end = body->back();
    return f;
}

std::optional<RxFrame> TestTerminal::ReadCmd(const std::string& cmd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        auto f = Read(int(std::max<long>(1, left)));
        if (!f) return std::nullopt;
        if (f->cmd == cmd) return f;
    }
    return std::nullopt;
}

}  // namespace testsupport
