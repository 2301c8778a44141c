/*
 * Runs one link to the server through the protocol engine. A reader thread receives frames, shows
 * them to the frame handler and queues them in an inbox, while callers send and wait on their own
 * threads. The state_ mutex guards the inbox, the counters and the closing state, and changed_
 * wakes the waiters; deliver_ keeps the handler's view in wire order and is taken before state_
 * where both are held. Connect has to succeed before the first Send, and Close shuts the socket
 * down and then joins the reader.
 */
#include "tools/TerminalClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/Utf8.h"
#include "protocol/FrameCodec.h"

namespace terminal {

namespace {

using Clock = std::chrono::steady_clock;

// Received frames that nobody waits for pile up here; an hour of unattended pushes must
// not grow without end.
constexpr std::size_t kInboxLimit = 4096;

// Closes the socket of each failed attempt in ConnectSocket; Release hands over the one that
// connected.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Never negative, because poll takes a negative timeout as no limit at all.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for a non-blocking connect; returns 0 or the errno that ended it.
int FinishConnect(int fd, Clock::time_point deadline) {
    // The socket turns writable when the connect ends, whether it worked or failed; SO_ERROR tells
    // which.
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int r = ::poll(&p, 1, RemainingMs(deadline));
        // The next pass computes the remaining time anew, so signals do not lengthen the wait.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
        return err;
    }
}

int ConnectSocket(const std::string& host, std::uint16_t port, int timeoutMs) {
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    // Takes IPv4 and IPv6 addresses alike; the loop below tries them in the resolver's order.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw ConnectError("could not connect to " + where + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    // One deadline for all addresses: of 5000 ms, a first address that fails after 3000 ms leaves
    // 2000 ms to the next. The name lookup above is not counted.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int lastError = EADDRNOTAVAIL;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             ai->ai_protocol));
        if (fd.Get() < 0) {
            lastError = errno;
            continue;
        }
        int err = 0;
        if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) < 0)
            err = errno == EINPROGRESS ? FinishConnect(fd.Get(), deadline) : errno;
        if (err != 0) {
            // The next address gets its turn; if all fail, the error of the last one is reported.
            lastError = err;
            continue;
        }
        // The I/O handler polls before every read and write, so blocking mode is only tidy.
        ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd.Release();
    }
    throw ConnectError("could not connect to " + where + ": " + std::strerror(lastError));
}

// A command shown bare: one word that the escaper would leave as it is.
bool PrintableWord(const std::string& s) {
    return !s.empty() && s.find(' ') == std::string::npos &&
           utf8::Escape(s, utf8::Escaping::Quoted) == s;
}

}  // namespace

bool IsEcho(const TCommunicationProtocolData& d) {
    return d.cmd == "EE" || d.cmd == "EO";
}

std::string Quote(std::string_view text) {
    return "\"" + utf8::Escape(text, utf8::Escaping::Quoted) + "\"";
}

std::string FormatFrame(Direction dir, const TCommunicationProtocolData& d) {
    const std::string arrow = dir == Direction::Sent ? "-> " : "<- ";
    const std::string head =
        "[#" + std::to_string(d.MsgNumber) + " id=" + std::to_string(d.IDperiferie) + "]";
    std::string line = IsEcho(d)
                           ? arrow + d.cmd + " " + head
                           : arrow + head + " " + (PrintableWord(d.cmd) ? d.cmd : Quote(d.cmd)) +
                                 " " + Quote(d.MsgData);
    // 0xFF is the usual end byte and is not shown; a frame that ends in 0x0D gets " end=0x0D"
    // added.
    if (d.Fkonec != 0xFF) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " end=0x%02X", d.Fkonec);
        line += buf;
    }
    return line;
}

std::string FormatHex(const TCommunicationProtocolData& d) {
    const protocol::Bytes frame =
        protocol::EncodeFrame(d.MsgNumber, d.IDperiferie, d.cmd, d.MsgData, d.Fkonec);
    std::string out;
    out.reserve(frame.size() * 3);
    for (std::uint8_t b : frame) {
        // Room for a space, two digits and the terminating zero; the first byte goes without the
        // space.
        char buf[4];
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
        out += buf;
    }
    return out;
}

TerminalClient::TerminalClient(std::uint16_t id, FrameHandler onFrame, LogHandler onLog)
    : id_(id), onFrame_(std::move(onFrame)), onLog_(std::move(onLog)) {
    // Runs inside the engine's send. pendingEcho_ needs no lock, since the reader thread alone
    // fills it here and empties it in ReadLoop.
    engine_.OnMsgSent = [this](TCommunicationProtocol*, const TCommunicationProtocolDataPtr& d) {
        // Our own sends are shown by Send; only the engine's automatic echo answer, sent
        // from inside a receive, comes this way.
        if (std::this_thread::get_id() == readerId_.load()) pendingEcho_.push_back(d);
    };
    engine_.OnLog = [this](void*, const std::string& text, std::uint32_t color) {
        if (onLog_) onLog_(text, color);
    };
}

TerminalClient::~TerminalClient() {
    Close();
}

void TerminalClient::Connect(const std::string& host, std::uint16_t port, int timeoutMs) {
    // Close leaves io_ set, so one object serves one link, even after closing. A failed attempt
    // throws before io_ is assigned and may be repeated.
    if (io_) throw std::logic_error("TerminalClient::Connect called twice");
    io_ = std::make_unique<net::IOHandler>(ConnectSocket(host, port, timeoutMs));
    // A server that stops reading must not hang a send for ever.
    io_->SetWriteTimeout(timeoutMs > 0 ? timeoutMs : 1);
    reader_ = std::thread([this] { ReadLoop(); });
}

void TerminalClient::Close() {
    // Must precede the shutdown: the reader looks at this flag when the stream ends, to tell our
    // own close from the server's.
    stopping_.store(true);
    if (io_) io_->Shutdown();  // wakes the reader's blocked read
    if (reader_.joinable()) reader_.join();
}

void TerminalClient::Deliver(Direction dir, const TCommunicationProtocolData& d) {
    if (onFrame_) onFrame_(dir, d);
}

void TerminalClient::ReadLoop() {
    // Has to be set before the first receive, or the engine's echo answers would not be recognised
    // as sent from this thread.
    readerId_.store(std::this_thread::get_id());
    std::string reason;
    for (;;) {
        TCommunicationProtocolDataPtr d;
        try {
            // No timeout: Close shuts the socket down, which ends the wait.
            d = engine_.Receive_Msg(*io_, -1);
            if (!d) reason = net::ClosedGracefullyError().what();
        } catch (const std::exception& e) {
            reason = e.what();
        }
        std::vector<TCommunicationProtocolDataPtr> echoes;
        // Empties the list on every pass, so an echo answer is shown only with the receive that
        // caused it.
        echoes.swap(pendingEcho_);
        if (!d) break;
        {
            // Keeps Send from showing a frame between this one and its echo answers.
            std::lock_guard show(deliver_);
            Deliver(Direction::Received, *d);
            for (const auto& e : echoes) Deliver(Direction::Sent, *e);
            std::lock_guard lock(state_);
            // At 4096 waiting frames the oldest gives way to the newest.
            if (inbox_.size() >= kInboxLimit) inbox_.pop_front();
            inbox_.push_back(d);
            // Echo frames stay out of the count here as in Send, so that WaitAnswered compares
            // like with like.
            if (!IsEcho(*d)) {
                lastReceived_ = d;
                ++numberedReceived_;
            }
        }
        changed_.notify_all();
    }
    {
        std::lock_guard lock(state_);
        closed_ = true;
        // An end that Close did not ask for is put down to the server. The flags and the reason
        // change under one lock, so whoever sees closed_ also finds the reason.
        closedByPeer_ = !stopping_.load();
        closeReason_ = reason;
    }
    changed_.notify_all();
}

TCommunicationProtocolDataPtr TerminalClient::Send(const std::string& cmd,
                                                   const std::string& data) {
    if (!io_) throw LinkClosedError("not connected");
    {
        std::lock_guard lock(state_);
        if (closed_) throw LinkClosedError(closeReason_);
    }
    // Held across the write, so that the answer cannot be shown before the frame itself.
    std::lock_guard show(deliver_);
    TCommunicationProtocolDataPtr d;
    try {
        d = engine_.Send_Msg(*io_, data, id_, cmd);
    } catch (const net::WriteTimeoutError&) {
        // Passed on unchanged, since a stalled write is not reported as a closed link; the other
        // network errors become LinkClosedError below.
        throw;
    } catch (const net::NetError& e) {
        throw LinkClosedError(e.what());
    }
    Deliver(Direction::Sent, *d);
    if (!IsEcho(*d)) {
        std::lock_guard lock(state_);
        ++numberedSent_;
    }
    return d;
}

// The predicate runs with state_ held, so it must not call methods of this client that lock it.
TCommunicationProtocolDataPtr TerminalClient::WaitFor(const FramePredicate& match, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(state_);
    for (;;) {
        while (!inbox_.empty()) {
            TCommunicationProtocolDataPtr d = std::move(inbox_.front());
            inbox_.pop_front();
            if (match(*d)) return d;
        }
        // Looked at only once the inbox is empty, so an answer that came just before the link
        // ended is still found.
        if (closed_) throw LinkClosedError(closeReason_);
        // A timeout counts only if nothing happened meanwhile: a frame queued right at the
        // deadline still gets its turn on another pass.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && inbox_.empty() &&
            !closed_)
            throw AnswerTimeoutError("no answer within " + std::to_string(timeoutMs) + " ms");
    }
}

void TerminalClient::DropReceived() {
    std::lock_guard lock(state_);
    inbox_.clear();
}

bool TerminalClient::WaitAnswered(int timeoutMs) {
    std::unique_lock lock(state_);
    // Compares totals, not pairs: with 3 sent and 2 received it goes on waiting until a third
    // arrives, the link ends or time runs out.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return closed_ || numberedReceived_ >= numberedSent_; });
    // Checked again because the wait also ends on a closed link, with answers perhaps still due.
    return numberedReceived_ >= numberedSent_;
}

bool TerminalClient::WaitClosedByPeer(int timeoutMs) {
    std::unique_lock lock(state_);
    // Our own Close ends the wait as well, but then closedByPeer_ is false.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return closed_; });
    return closedByPeer_;
}

bool TerminalClient::ClosedByPeer() const {
    std::lock_guard lock(state_);
    return closedByPeer_;
}

std::string TerminalClient::CloseReason() const {
    std::lock_guard lock(state_);
    return closeReason_;
}

TCommunicationProtocolDataPtr TerminalClient::LastReceived() const {
    std::lock_guard lock(state_);
    return lastReceived_;
}

}  // namespace terminal
