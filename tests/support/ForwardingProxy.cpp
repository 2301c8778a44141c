/*
 * Relays loopback connections to a target port on one thread, and can stall the traffic or cut a
 * link at a chosen client read. Each round of Run polls the wake pipe, the listener and both
 * sockets of every link, then lets Accept pair a new client with a server connection and Pump move
 * bytes through the pending buffers. The links are local to Run, so no other thread touches them;
 * control comes in through stop_, frozen_, cutAt_ and cutForward_.
 */
#include "tests/support/ForwardingProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace testsupport {

// One forwarded connection: the two sockets and what each side sent that the other has not
// taken yet.
struct ForwardingProxy::Link {
    // fd[0] is the client's socket, fd[1] the one to the target server.
    int fd[2];
    std::string pending[2];  // pending[i]: read from fd[i], still to be written to fd[1 - i]
    bool open = true;
};

namespace {

int ListenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("proxy: socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays 0, so bind takes a free port and getsockname reports which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("proxy: cannot listen");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ForwardingProxy::ForwardingProxy(std::uint16_t targetPort) : targetPort_(targetPort) {
    listenFd_ = ListenOnLoopback(port_);
    // A constructor that throws gets no destructor call, so the listener must be closed here.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("proxy: pipe");
    }
    thread_ = std::thread([this] { Run(); });
}

ForwardingProxy::~ForwardingProxy() {
    // stop_ is set before the byte is written, so the loop that the byte wakes sees it. The
    // descriptors are closed only after the join, because Run polls them until then.
    stop_ = true;
    const char b = 0;
    [[maybe_unused]] const auto n = ::write(wake_[1], &b, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ForwardingProxy::Accept(std::vector<std::unique_ptr<Link>>& links) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ConnectLoopback(targetPort_);
    if (server < 0) {
        ::close(client);
        return;
    }
    auto l = std::make_unique<Link>();
    l->fd[0] = client;
    l->fd[1] = server;
    links.push_back(std::move(l));
    ++accepted_;
}

void ForwardingProxy::Pump(Link& l, const pollfd* polled) {
    for (int i = 0; i < 2 && l.open; ++i) {
        const short re = polled[i].revents;
        // poll reports POLLHUP and POLLERR unasked; the read then tells whether data, an end or an
        // error is there.
        if (re & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            const ssize_t n = ::read(l.fd[i], buf, sizeof buf);
            // Only reads from clients count, over all links together. With cutAt_ 3 and sends_ at
            // 2, the next one cuts its link, and zeroing cutAt_ disarms the cut. Without
            // cutForward_ the bytes just read are dropped.
            if (n > 0 && i == 0 && ++sends_ == cutAt_.load()) {
                cutAt_ = 0;
                if (cutForward_.load()) {
                    // Handed to the server whole before the cut (the socket blocks, and
                    // the server reads its requests).
                    const std::string out = l.pending[0] + std::string(buf, std::size_t(n));
                    for (std::size_t done = 0; done < out.size();) {
                        const ssize_t w = ::write(l.fd[1], out.data() + done, out.size() - done);
                        if (w <= 0) break;
                        done += std::size_t(w);
                    }
                    // The server's answer shows that it acted on the send; it is dropped.
                    pollfd answer{l.fd[1], POLLIN, 0};
                    if (::poll(&answer, 1, 10000) == 1) {
                        [[maybe_unused]] const ssize_t r = ::read(l.fd[1], buf, sizeof buf);
                    }
                }
                l.open = false;
            } else if (n > 0) {
                l.pending[i].append(buf, std::size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // An end of stream from either side closes both; half-closed links are not kept.
                l.open = false;
            }
        }
        std::string& out = l.pending[1 - i];
        if (l.open && (re & POLLOUT) && !out.empty()) {
            const ssize_t n = ::write(l.fd[i], out.data(), out.size());
            if (n > 0)
                out.erase(0, std::size_t(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                l.open = false;
        }
    }
}

void ForwardingProxy::Run() {
    std::vector<std::unique_ptr<Link>> links;
    while (!stop_) {
        const bool frozen = frozen_.load();
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        if (!frozen) fds.push_back({listenFd_, POLLIN, 0});
        for (auto& l : links) {
            for (int i = 0; i < 2; ++i) {
                short events = 0;
                if (!frozen) {
                    // A side is asked for more only once its earlier bytes have been passed on,
                    // which holds back a fast sender.
                    if (l->pending[i].empty()) events |= POLLIN;
                    if (!l->pending[1 - i].empty()) events |= POLLOUT;
                }
                fds.push_back({l->fd[i], events, 0});
            }
        }
        // A short period, so that Freeze and Thaw take effect without a wake-up.
        ::poll(fds.data(), fds.size(), 20);
        // Read again, because a freeze during the poll must also hold back what that poll found
        // ready.
        if (frozen_.load()) continue;
        // A thaw during the poll leaves a set built without the listener, so its links start at 1
        // instead of 2.
        std::size_t first = 1;
        if (fds.size() > 1 && fds[1].fd == listenFd_) {
            first = 2;
            if (fds[1].revents & POLLIN) Accept(links);
        }
        // Links accepted just now are not in fds yet: they are polled next round.
        const std::size_t polled = (fds.size() - first) / 2;
        for (std::size_t li = 0; li < polled; ++li) Pump(*links[li], &fds[first + 2 * li]);
        // Closed links go only after the pumping, which matches links to entries by position.
        for (auto it = links.begin(); it != links.end();) {
            if ((*it)->open) {
                ++it;
                continue;
            }
            ::close((*it)->fd[0]);
            ::close((*it)->fd[1]);
            it = links.erase(it);
        }
    }
    for (auto& l : links) {
        ::close(l->fd[0]);
        ::close(l->fd[1]);
    }
}

}  // namespace testsupport
