/*
 * Drives many client sockets from one epoll loop, taking each terminal from connect through
 * registration to close. Run starts connects within the window, fires due timers, ticks, and then
 * passes socket events through OnEvent and ReadAll to HandleFrame, which answers echoes itself and
 * gives other frames to the handler. Outgoing frames gather in the terminal's buffer and leave
 * through Flush, which watches for writability only while bytes are left over. The setup counts
 * notStarted_ and inSetup_ must follow every state change, because the connect window and
 * SetupFinished rest on them. Handler callbacks run inside the loop, so a slow one delays all
 * terminals.
 */
#include "tools/loadgen/TerminalPool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace loadgen {

namespace {

constexpr auto kTickEvery = std::chrono::milliseconds(50);
// Events per epoll_wait call; when more are ready, the rest are delivered by the next call.
constexpr int kMaxEvents = 256;

// Reads errno, so it must directly follow the failed call.
[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// The handler is kept by reference and must outlive the pool. A terminal's index is its key both
// in epoll events and in due_, so terminals_ must not be reordered or shrunk afterwards.
TerminalPool::TerminalPool(const PoolConfig& config, PoolHandler& handler)
    : config_(config), handler_(handler), terminals_(std::size_t(config.terminals)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) ThrowErrno("epoll_create1");
    for (std::size_t i = 0; i < terminals_.size(); ++i) {
        terminals_[i].index = i;
        terminals_[i].id = std::uint16_t(config.firstId + i);
    }
    notStarted_ = terminals_.size();
}

// Closes the descriptors directly, so the handler gets no OnClosed from here; CloseAll is the way
// to have it told.
TerminalPool::~TerminalPool() {
    for (Terminal& t : terminals_)
        if (t.fd >= 0) ::close(t.fd);
    if (epoll_ >= 0) ::close(epoll_);
}

std::size_t TerminalPool::Open() const {
    return std::size_t(std::count_if(terminals_.begin(), terminals_.end(), [](const Terminal& t) {
        return t.state == TerminalState::Ready;
    }));
}

bool TerminalPool::Run(Clock::time_point deadline, const std::function<bool()>& done) {
    epoll_event events[kMaxEvents];
    for (;;) {
        Clock::time_point now = Clock::now();
        StartConnects(now);
        FireDue(now);
        // lastTick_ starts at the clock's epoch, so the first pass normally ticks at once.
        if (now - lastTick_ >= kTickEvery) {
            lastTick_ = now;
            CheckSetupTimeouts(now);
            handler_.OnTick(now);
        }
        // Asked before the deadline check, so a condition met just as time runs out still counts
        // as success.
        if (done()) return true;
        if (now >= deadline) return false;

        Clock::time_point wake = std::min(deadline, lastTick_ + kTickEvery);
        // The earliest timer shortens the sleep; a replaced entry may cause one needless wake-up,
        // which FireDue discards.
        if (!due_.empty()) wake = std::min(wake, due_.top().first);
        const auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(wake - now);
        // Rounded up, so a wake-up is never early and never spins.
        const int waitMs = waitUs.count() <= 0 ? 0 : int((waitUs.count() + 999) / 1000);
        // With 1200 us left, waitMs is 2; with the time already past it is 0, and the call only
        // polls.
        const int n = ::epoll_wait(epoll_, events, kMaxEvents, waitMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("epoll_wait");
        }
        // Taken again after the sleep, so that handlers get the time of arrival and not the time
        // the wait began.
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            Terminal& t = terminals_[std::size_t(events[i].data.u64)];
            // Handling an earlier event of this batch may have closed this terminal, and its
            // descriptor is then -1.
            if (t.state != TerminalState::Closed) OnEvent(t, events[i].events, now);
        }
    }
}

void TerminalPool::StartConnects(Clock::time_point now) {
    // A connect that fails at once leaves the window again inside StartConnect, so the loop moves
    // straight on to the next terminal.
    while (notStarted_ > 0 && inSetup_ < std::size_t(config_.connectWindow)) {
        Terminal& t = terminals_[nextToStart_++];
        --notStarted_;
        StartConnect(t, now);
    }
}

void TerminalPool::StartConnect(Terminal& t, Clock::time_point now) {
    // The epoch value means not set yet; later connects and restarts leave the first time alone.
    if (counters_.firstConnect == Clock::time_point{}) counters_.firstConnect = now;
    t.setupStart = now;
    t.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (t.fd < 0) {
        // Out of descriptors or buffers: counted like a refused connection.
        t.state = TerminalState::Connecting;
        // Close takes one off inSetup_ for a Connecting terminal, so it has to be counted before
        // that call.
        ++inSetup_;
        Close(t, CloseReason::ConnectFailed);
        return;
    }
    const int one = 1;
    ::setsockopt(t.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.state = TerminalState::Connecting;
    ++inSetup_;
    const int rc = ::connect(t.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // EINPROGRESS is the normal result of a non-blocking connect; OnEvent learns the outcome
    // later.
    if (rc < 0 && errno != EINPROGRESS) {
        Close(t, CloseReason::ConnectFailed);
        return;
    }
    epoll_event ev{};
    // A pending connect reports its end through writability; a finished one only needs to wait for
    // input.
    ev.events = rc == 0 ? EPOLLIN : EPOLLOUT;
    ev.data.u64 = t.index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, t.fd, &ev) < 0) ThrowErrno("epoll_ctl");
    t.watchingWrite = rc != 0;
    if (rc == 0) Connected(t, now);
}

// The state changes before the frame goes out, so the next frame that is neither echo nor "M" is
// taken as the registration answer. With sentCount at 0, "PR" carries number 1.
void TerminalPool::Connected(Terminal& t, Clock::time_point /*now*/) {
    t.state = TerminalState::Registering;
    WatchWrite(t, false);
    Send(t, "PR", config_.registerData);
}

void TerminalPool::OnEvent(Terminal& t, std::uint32_t events, Clock::time_point now) {
    if (t.state == TerminalState::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // Writability alone does not mean success; SO_ERROR holds the result of the connect.
        if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
            Close(t, CloseReason::ConnectFailed);
            return;
        }
        Connected(t, now);
        return;
    }
    // Hang-ups and errors go through the read path too, so data that arrived before the end is
    // still handled and recv then reports how the link ended.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadAll(t, now);
    if (t.state != TerminalState::Closed && (events & EPOLLOUT)) Flush(t);
}

// Reads until the socket is empty and handles every complete frame on the way. An end of stream
// while Registering counts as Refused, in later states as ByPeer.
void TerminalPool::ReadAll(Terminal& t, Clock::time_point now) {
    std::uint8_t buf[16384];
    for (;;) {
        const ssize_t n = ::recv(t.fd, buf, sizeof buf, 0);
        if (n > 0) {
            t.reader.Append(buf, std::size_t(n));
            // The state is checked before each frame because handling one may close the link, and
            // the frames behind it are then dropped.
            while (t.state != TerminalState::Closed) {
                std::optional<Frame> f = t.reader.Next();
                if (!f) break;
                HandleFrame(t, *f, now);
            }
            if (t.state == TerminalState::Closed) return;
            if (t.reader.Broken()) {
                Close(t, CloseReason::BrokenStream);
                return;
            }
            // A short read means the socket was drained. The epoll watch is level-triggered, so
            // bytes arriving later raise a new event.
            if (std::size_t(n) < sizeof buf) return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == EINTR) continue;
        // End of stream or a reset: the server ended the link.
        Close(t,
              t.state == TerminalState::Registering ? CloseReason::Refused : CloseReason::ByPeer);
        return;
    }
}

void TerminalPool::HandleFrame(Terminal& t, const Frame& f, Clock::time_point now) {
    // Echoes come before the registration check, so one that arrives early is not mistaken for the
    // answer.
    if (f.cmd == "EE") {
        // Answered with the request's identifier and our count, which it does not advance.
        ++counters_.echoRequests;
        Bytes frame;
        AppendFrame(frame, t.sentCount, f.id, "EO", "");
        // Appended behind any unsent bytes, so a partly sent frame is not cut in two.
        t.out.insert(t.out.end(), frame.begin(), frame.end());
        Flush(t);
        return;
    }
    if (f.cmd == "EO") {
        ++counters_.echoAnswers;
        return;
    }
    if (t.state == TerminalState::Registering) {
        if (f.cmd == "M") {
            Close(t, CloseReason::Refused);
            return;
        }
        t.state = TerminalState::Ready;
        t.registeredAt = now;
        // The setup counts are settled before the callback, so a handler that sends or closes from
        // there finds the terminal already Ready.
        --inSetup_;
        ++counters_.registered;
        counters_.lastRegistered = now;
        handler_.OnRegistered(t, f, now);
        return;
    }
    handler_.OnFrame(t, f, now);
}

// The count rises before the frame is built: the first numbered frame carries 1, the next 2, and
// an echo command repeats the current value. Flush may close the terminal on a send error, so
// callers should check the state before relying on it.
void TerminalPool::Send(Terminal& t, std::string_view cmd, std::string_view data) {
    if (t.state == TerminalState::Closed || t.fd < 0) return;
    if (!IsEchoCommand(cmd)) ++t.sentCount;
    AppendFrame(t.out, t.sentCount, t.id, cmd, data);
    Flush(t);
}

void TerminalPool::Flush(Terminal& t) {
    while (t.outPos < t.out.size()) {
        const ssize_t n =
            ::send(t.fd, t.out.data() + t.outPos, t.out.size() - t.outPos, MSG_NOSIGNAL);
        if (n > 0) {
            t.outPos += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The socket buffer is full; outPos marks where to resume once EPOLLOUT arrives.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WatchWrite(t, true);
            return;
        }
        Close(t, CloseReason::ByPeer);
        return;
    }
    t.out.clear();
    t.outPos = 0;
    // An idle socket is nearly always writable, so leaving EPOLLOUT on would wake the loop without
    // end.
    WatchWrite(t, false);
}

void TerminalPool::WatchWrite(Terminal& t, bool on) {
    if (t.watchingWrite == on || t.fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.u64 = t.index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, t.fd, &ev) < 0) ThrowErrno("epoll_ctl");
    t.watchingWrite = on;
}

// The queue cannot drop entries, so the newest dueAt decides. Scheduled for 10 s and then for 5 s,
// a terminal fires at 5 s, and the 10 s entry is skipped when it comes up.
void TerminalPool::Schedule(Terminal& t, Clock::time_point due) {
    t.dueAt = due;
    due_.emplace(due, t.index);
}

void TerminalPool::FireDue(Clock::time_point now) {
    while (!due_.empty() && due_.top().first <= now) {
        const auto [when, index] = due_.top();
        due_.pop();
        Terminal& t = terminals_[index];
        // A later Schedule replaced this entry, or the link has ended.
        if (t.dueAt != when || t.state == TerminalState::Closed) continue;
        // Cleared before the callback, so that OnDue can schedule the next time without it being
        // overwritten.
        t.dueAt = Clock::time_point::max();
        handler_.OnDue(t, now);
    }
}

void TerminalPool::CheckSetupTimeouts(Clock::time_point now) {
    if (inSetup_ == 0) return;
    const auto limit = std::chrono::milliseconds(config_.setupTimeoutMs);
    for (Terminal& t : terminals_) {
        const bool setup =
            t.state == TerminalState::Connecting || t.state == TerminalState::Registering;
        // Checked once per tick, so a timeout is noticed up to about 50 ms late.
        if (setup && now - t.setupStart > limit) Close(t, CloseReason::SetupTimeout);
    }
}

// Ends a link once; a second call does nothing, so each end is counted and reported a single time.
void TerminalPool::Close(Terminal& t, CloseReason reason) {
    if (t.state == TerminalState::Closed) return;
    const bool inSetup =
        t.state == TerminalState::Connecting || t.state == TerminalState::Registering;
    if (inSetup) --inSetup_;
    if (t.fd >= 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, t.fd, nullptr);
        ::close(t.fd);
        t.fd = -1;
    }
    t.state = TerminalState::Closed;
    t.out.clear();
    t.outPos = 0;
    switch (reason) {
        case CloseReason::ConnectFailed:
            ++counters_.connectFailures;
            break;
        case CloseReason::Refused:
            ++counters_.refused;
            break;
        case CloseReason::SetupTimeout:
            ++counters_.setupTimeouts;
            break;
        case CloseReason::BrokenStream:
            ++counters_.brokenStreams;
            break;
        case CloseReason::ByPeer:
            ++counters_.closedByPeer;
            t.closedByPeer = true;
            break;
        case CloseReason::ByUs:
            break;
    }
    // Called last, when the state, buffers and counters are settled, so the handler may call
    // Restart from here.
    handler_.OnClosed(t, reason, Clock::now());
}

// Clears what belongs to the old link: a half-received frame, the frame count and the pending
// timer. It connects at once without regard to connectWindow, though the terminal still counts in
// inSetup_. The pool's counters run on, so a new registration is counted again.
void TerminalPool::Restart(Terminal& t, Clock::time_point now) {
    if (t.state != TerminalState::Closed) return;
    t.reader = FrameReader{};
    t.sentCount = 0;
    t.closedByPeer = false;
    t.dueAt = Clock::time_point::max();
    StartConnect(t, now);
}

void TerminalPool::CloseAll() {
    // Terminals not started yet are simply never started.
    notStarted_ = 0;
    nextToStart_ = terminals_.size();
    // Idle terminals pass through Close as well, so the handler gets OnClosed with ByUs even for
    // those that never connected.
    for (Terminal& t : terminals_) Close(t, CloseReason::ByUs);
}

}  // namespace loadgen
