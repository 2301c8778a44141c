/*
 * Wraps one blocking IPv4 TCP socket, fd_, where -1 stands for no link. Connecting first drops the
 * link held before, sending loops until the kernel has taken all bytes, and the timed reads poll
 * before they receive. A move hands the descriptor over, so that one object owns and closes it.
 */
#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace testsupport {

LoopbackClient::LoopbackClient(std::uint16_t port, const std::string& ip) {
    if (!Connect(port, ip)) throw std::runtime_error("connect to " + ip + " failed");
}

LoopbackClient::~LoopbackClient() {
    Close();
}

// The source is left at -1, so its destructor has nothing to close.
LoopbackClient::LoopbackClient(LoopbackClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

LoopbackClient& LoopbackClient::operator=(LoopbackClient&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

bool LoopbackClient::Connect(std::uint16_t port, const std::string& ip) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        Close();
        return false;
    }
    // Small frames leave at once instead of waiting for the acknowledgement of earlier ones.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void LoopbackClient::Send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
        // whole test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::vector<std::uint8_t>> LoopbackClient::Read(std::size_t n, int timeoutMs) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        // TCP keeps no frame borders: 10 bytes may come as 4 and then 6, so each part is placed
        // behind the previous one.
        const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

void LoopbackClient::ShutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

bool LoopbackClient::WaitClosed(int timeoutMs) {
    std::uint8_t buf[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        // 0 is the peer's orderly end and a negative result a broken link, such as a reset; both
        // count as closed.
        if (r <= 0) return true;
    }
}

bool LoopbackClient::PeerClosed() const {
    std::uint8_t byte = 0;
    const ssize_t r = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // EAGAIN means an open link with nothing to read just now.
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void LoopbackClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::uint16_t LoopbackClient::LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace testsupport
