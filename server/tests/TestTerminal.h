// A terminal for tests: numbers its frames as a real one does and decodes what it receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/LoopbackClient.h"

namespace testsupport {

struct RxFrame {
    std::uint16_t number = 0;
    std::uint16_t id = 0;
    std::string cmd;
    std::string data;
    std::uint8_t end = 0;
};

class TestTerminal {
public:
    explicit TestTerminal(std::uint16_t port) : link_(port) {}
    // A numbered frame: 1, 2, 3, ...
    void Send(std::uint16_t id, const std::string& cmd, const std::string& data = "");
    // An echo frame carries the current count and does not advance it.
    void SendEcho(std::uint16_t id, const std::string& cmd);
    std::optional<RxFrame> Read(int timeoutMs = 3000);
    // Reads until a frame with this command arrives (others are dropped).
    std::optional<RxFrame> ReadCmd(const std::string& cmd, int timeoutMs = 3000);
    bool WaitClosed(int timeoutMs = 3000) { return link_.WaitClosed(timeoutMs); }
    LoopbackClient& Link() { return link_; }
    void Close() { link_.Close(); }

private:
    LoopbackClient link_;
    std::uint16_t sent_ = 0;
};

}  // namespace testsupport
