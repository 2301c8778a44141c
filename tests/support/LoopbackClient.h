// A plain blocking TCP client on loopback, standing in for a terminal in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class LoopbackClient {
public:
    LoopbackClient() = default;
    explicit LoopbackClient(std::uint16_t port, const std::string& ip = "127.0.0.1");
    ~LoopbackClient();
    LoopbackClient(LoopbackClient&& o) noexcept;
    LoopbackClient& operator=(LoopbackClient&& o) noexcept;

    bool Connect(std::uint16_t port, const std::string& ip = "127.0.0.1");
    void Send(const std::vector<std::uint8_t>& bytes);
    // Exactly n bytes, or nothing when the peer closed or timeoutMs passed first.
    std::optional<std::vector<std::uint8_t>> Read(std::size_t n, int timeoutMs);
    // True when the peer closed the link within timeoutMs (bytes that arrive first are dropped).
    bool WaitClosed(int timeoutMs);
    // True when the peer has closed the link and nothing is left to read; reads nothing.
    bool PeerClosed() const;
    void Close();
    // Half-closes the link: the peer reads the end, and this side can still read.
    void ShutdownWrite();
    bool IsOpen() const { return fd_ >= 0; }
    std::uint16_t LocalPort() const;

private:
    int fd_ = -1;
};

// Polls cond every few milliseconds until it holds or timeoutMs passes.
template <class F>
bool WaitFor(F&& cond, int timeoutMs = 5000);

}  // namespace testsupport

#include <chrono>
#include <thread>
template <class F>
bool testsupport::WaitFor(F&& cond, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}
