// A TCP forwarder on loopback that can stop forwarding while it keeps every socket open: a
// database host that hangs, or a network that drops packets, as the client library sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct pollfd;

namespace testsupport {

class ForwardingProxy {
public:
    // Listens on 127.0.0.1 (an ephemeral port) and forwards every connection to targetPort.
    explicit ForwardingProxy(std::uint16_t targetPort);
    ~ForwardingProxy();
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    std::uint16_t Port() const { return port_; }
    // Stops moving bytes in both directions and stops accepting; nothing is closed.
    void Freeze() { frozen_ = true; }
    // Moves bytes again, those held back first.
    void Thaw() { frozen_ = false; }
    bool Frozen() const { return frozen_.load(); }
    // Connections accepted so far.
    int Accepted() const { return accepted_.load(); }
    // Counts the client's sends (reads from the client side) from now on.
    void CountSends() { sends_ = 0; }
    int Sends() const { return sends_.load(); }
    // At the client's n-th send from now on, cuts that link: with forward the send reaches
    // the server first, which answers, and the answer is dropped (a commit that the server
    // made and the client cannot know of); without, the send is lost too.
    void CutAtSend(int n, bool forward) {
        sends_ = 0;
        cutForward_ = forward;
        cutAt_ = n;
    }

private:
    struct Link;
    void Run();
    void Accept(std::vector<std::unique_ptr<Link>>& links);
    void Pump(Link& link, const ::pollfd* polled);

    const std::uint16_t targetPort_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> frozen_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> sends_{0};
    std::atomic<int> cutAt_{0};  // 0: no cut armed
    std::atomic<bool> cutForward_{false};
    std::thread thread_;
};

}  // namespace testsupport
