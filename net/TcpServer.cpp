/*
 * Runs an IPv4 TCP server with one listener thread and one detached thread per connection.
 * ListenLoop accepts and filters sockets, StartConnection registers a Context and starts its
 * thread, and RunConnection reads a proxy header where one is due, calls the handlers until the
 * link ends, then removes and frees the Context. contexts_ holds raw pointers under
 * contextsMutex_, and allGone_ signals that it has become empty. IOHandler gives the connection's
 * own thread buffered reads, while other threads may write, count the input or shut the socket
 * down.
 */
#include "net/TcpServer.h"

#include "net/ProxyProtocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace net {

namespace {

// Shared by all servers in the process, so that ids do not repeat between them.
std::atomic<std::uint64_t> g_nextContextId{1};
// This thread's WriteBound; zero when none is in force.
thread_local std::chrono::milliseconds t_writeBound{0};

[[noreturn]] void ThrowSocketError(int err) {
    throw NetError("Socket Error # " + std::to_string(err) + " " + std::strerror(err));
}

// Waits for one poll event; retries on EINTR so that a signal does not fake a timeout.
int PollOne(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ThrowSocketError(errno);
        // Zero means the timeout passed. Otherwise the result may hold POLLERR or POLLHUP without
        // the event asked for, so callers go on to recv or send to learn what happened.
        return r == 0 ? 0 : p.revents;
    }
}

}  // namespace

// ---------------------------------------------------------------- WriteBound

WriteBound::WriteBound(std::chrono::milliseconds bound) : previous_(t_writeBound) {
    // An inner bound replaces the outer one until it ends, even when it is the longer of the two.
    t_writeBound = bound;
}

WriteBound::~WriteBound() {
    // Must run in the thread that built the object, and in reverse order of construction, or a
    // stale bound would be put back.
    t_writeBound = previous_;
}

// ---------------------------------------------------------------- IOHandler

IOHandler::IOHandler(int fd) : fd_(fd) {}

// The descriptor stays open until here. Shutdown only ends the traffic, so its number cannot be
// reused for a new socket while other threads still work with this object.
IOHandler::~IOHandler() {
    if (fd_ >= 0) ::close(fd_);
}

void IOHandler::SetWriteTimeout(int ms) {
    writeTimeoutMs_.store(ms);
}

// False means that the timeout passed. True means only that the caller should look again: the
// EAGAIN and EINTR cases return it without new bytes.
bool IOHandler::FillOnce(int timeoutMs) {
    // Called with inMutex_ not held: the wait must not block the stop check. This is one of
    // the two places that take bytes off the socket, and both run in the owner's thread
    // only, so the bytes reach inBuf_ in the order they arrived.
    if (closedGracefully_.load() || shutdown_.load()) throw ClosedGracefullyError();
    const int ev = PollOne(fd_, POLLIN, timeoutMs);
    if (ev == 0) return false;
    std::uint8_t chunk[4096];
    ssize_t n;
    int err;
    {
        // The non-blocking take and the insert under one lock, so that the stop check finds
        // the bytes in the socket or in inBuf_, never between the two.
        std::lock_guard lock(inMutex_);
        n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        // Saved at once, because later calls may overwrite errno.
        err = errno;
        if (n > 0) {
            inBuf_.insert(inBuf_.end(), chunk, chunk + n);
            return true;
        }
    }
    // Zero bytes is the peer's orderly end. After our own Shutdown any other failure of recv
    // counts as a graceful end too, so that a local disconnect does not surface as a socket error.
    if (n == 0 || shutdown_.load()) {
        closedGracefully_.store(true);
        throw ClosedGracefullyError();
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
    // Marks the link as ended, so that the next FillOnce throws at once instead of polling a
    // broken socket.
    closedGracefully_.store(true);
    ThrowSocketError(err);
}

// Delivers exactly count bytes or throws, and on a throw the bytes that did arrive stay in inBuf_.
// A count of 0 succeeds without touching the socket. The read timeout applies to each wait for
// more input, not to the whole call.
void IOHandler::ReadBytes(Bytes& buffer, std::size_t count, bool append) {
    if (!append) buffer.clear();
    for (;;) {
        {
            std::lock_guard lock(inMutex_);
            if (inBuf_.size() - inPos_ >= count) {
                buffer.insert(buffer.end(), inBuf_.begin() + inPos_,
                              inBuf_.begin() + inPos_ + count);
                inPos_ += count;
                // inPos_ marks how much of inBuf_ has been read. The read part is dropped when the
                // buffer is drained or the part exceeds 65536 bytes, so that small reads do not
                // shift the remaining bytes every time.
                if (inPos_ == inBuf_.size()) {
                    inBuf_.clear();
                    inPos_ = 0;
                } else if (inPos_ > 65536) {
                    inBuf_.erase(inBuf_.begin(), inBuf_.begin() + inPos_);
                    inPos_ = 0;
                }
                // Gives memory back after a burst; clear alone would keep the capacity.
                if (inBuf_.capacity() > 262144 && inBuf_.empty()) Bytes().swap(inBuf_);
                return;
            }
        }
        if (!FillOnce(readTimeoutMs_.load())) throw ReadTimeoutError();
    }
}

// Takes the earlier of the handler's own timeout and the thread's WriteBound: with 5000 ms and
// 2000 ms the deadline is 2000 ms from now. When neither is positive it is Deadline::max(), which
// means no limit. It is fixed once per write, so waiting for the mutex and all the sends share it.
Deadline IOHandler::WriteDeadline() const {
    const auto now = std::chrono::steady_clock::now();
    const int own = writeTimeoutMs_.load();
    Deadline deadline = own > 0 ? now + std::chrono::milliseconds(own) : Deadline::max();
    if (t_writeBound.count() > 0) deadline = std::min(deadline, now + t_writeBound);
    return deadline;
}

void IOHandler::Write(const Bytes& data) {
    Write(data.data(), data.size(), WriteDeadline());
}

void IOHandler::Write(const std::uint8_t* data, std::size_t size) {
    Write(data, size, WriteDeadline());
}

// Sends all the bytes or throws. writeMutex_ is held for the whole loop, so that data from several
// threads is not interleaved on the wire.
void IOHandler::Write(const std::uint8_t* data, std::size_t size, Deadline deadline) {
    struct Writer {  // counts this write as pending for as long as it runs
        std::atomic<int>& n;
        explicit Writer(std::atomic<int>& c) : n(c) { ++n; }
        ~Writer() { --n; }
    } writer(writers_);
    // The write already counts in writers_ while it waits here, and stops counting only after the
    // mutex is released, since locals are destroyed in reverse order.
    std::unique_lock lock(writeMutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        // Another writer has held the socket past this deadline. Shutting the link down also wakes
        // that writer if it is waiting in poll.
        EndAfterFailedWrite();
        throw WriteTimeoutError();
    }
    // Tested after the lock is taken, because the link may have ended during the wait, for
    // instance when the previous writer failed halfway through its data.
    if (shutdown_.load()) throw DisconnectedError();
    std::size_t done = 0;
    while (done < size) {
        // The socket itself is blocking, so MSG_DONTWAIT keeps a full send buffer from outlasting
        // the deadline. MSG_NOSIGNAL turns a broken link into EPIPE instead of a SIGPIPE that
        // could end the process.
        const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto now = std::chrono::steady_clock::now();
            int waitMs = -1;
            // Without a deadline waitMs stays -1 and poll waits without limit. A remainder of 0.3
            // ms becomes 1; as 0 it would make poll return at once and the loop spin.
            if (deadline != Deadline::max()) {
                if (now >= deadline) {
                    EndAfterFailedWrite();
                    throw WriteTimeoutError();
                }
                // Rounded up, so that a wait never ends just short of the deadline.
                waitMs = int(std::min<long long>(
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(),
                    std::numeric_limits<int>::max()));
            }
            try {
                // The result is not needed: after a timeout or an error event the next send and
                // the deadline test decide.
                PollOne(fd_, POLLOUT, waitMs);
            } catch (const NetError&) {
                EndAfterFailedWrite();
                throw;
            }
            continue;
        }
        // A send that returns 0 sets no errno, so EPIPE takes its place. The value is saved before
        // the shutdown call can change it.
        const int err = n < 0 ? errno : EPIPE;
        EndAfterFailedWrite();
        ThrowSocketError(err);
    }
}

// The caller must hold inMutex_, since this adds to inBuf_ without locking. The end of the stream
// is not recorded here; the next FillOnce meets it again and reports it.
void IOHandler::PullAvailable() {
    // The owner's thread only (see FillOnce).
    if (shutdown_.load() || closedGracefully_.load()) return;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return;
        inBuf_.insert(inBuf_.end(), chunk, chunk + n);
    }
}

bool IOHandler::InputBufferIsEmpty() {
    return InputBufferSize() == 0;
}

std::size_t IOHandler::InputBufferSize() {
    // Counts without reading: any thread may ask while the owner reads.
    // Both counts under the lock that the owner holds while it moves bytes from the socket to
    // inBuf_, so that bytes on their way are counted once.
    std::lock_guard lock(inMutex_);
    const std::size_t buffered = inBuf_.size() - inPos_;
    // Once the link has ended only inBuf_ counts, because FillOnce no longer takes anything from
    // the socket.
    if (shutdown_.load() || closedGracefully_.load()) return buffered;
    int pending = 0;
    // FIONREAD gives the bytes waiting in the kernel; a failed query counts as none.
    if (::ioctl(fd_, FIONREAD, &pending) < 0 || pending < 0) pending = 0;
    return buffered + std::size_t(pending);
}

void IOHandler::DiscardInput() {
    std::lock_guard lock(inMutex_);
    // Empties the socket first, so that bytes which had arrived but were not yet buffered are
    // dropped as well.
    PullAvailable();
    inBuf_.clear();
    inPos_ = 0;
}

void IOHandler::EndAfterFailedWrite() {
    // Whatever part of the frame went out cannot be taken back: the link is over.
    writeFailed_.store(true);
    // Comes after writeFailed_ is set, so that a thread woken by the shutdown can already see the
    // cause.
    Shutdown();
}

// Copies up to limit unread bytes without consuming them, so a later ReadBytes still delivers
// them. With nothing unread the result is empty. For the owner's thread only, as it reads the
// socket.
Bytes IOHandler::PeekInput(std::size_t limit) {
    std::lock_guard lock(inMutex_);
    PullAvailable();
    const std::size_t n = std::min(limit, inBuf_.size() - inPos_);
    return Bytes(inBuf_.begin() + inPos_, inBuf_.begin() + inPos_ + n);
}

// Sets a flag and leaves the socket alone: a FillOnce already waiting in poll is not woken, Write
// is not stopped by it, and ReadBytes can still deliver what inBuf_ holds.
void IOHandler::CloseGracefully() {
    closedGracefully_.store(true);
}

// May be called from any thread and repeatedly; the exchange lets only the first call through. A
// thread waiting in poll on this socket wakes up.
void IOHandler::Shutdown() {
    if (!shutdown_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

bool IOHandler::PeerGone() {
    if (!Connected()) return true;
    // POLLRDHUP also reports a peer that has closed only its sending side. The zero timeout makes
    // this a test, not a wait.
    pollfd p{fd_, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, 0);
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool IOHandler::PeerUnreachable() {
    if (!Connected()) return true;
    // Asks for no events, since poll reports POLLHUP and POLLERR regardless. Unlike PeerGone, this
    // does not count a peer that merely stopped sending.
    pollfd p{fd_, 0, 0};
    const int r = ::poll(&p, 1, 0);
    return r > 0 && (p.revents & (POLLHUP | POLLERR));
}

// ---------------------------------------------------------------- Context

Context::Context(int fd, std::string peerIp, std::uint16_t peerPort)
    : id_(g_nextContextId.fetch_add(1)), peerIp_(std::move(peerIp)), peerPort_(peerPort), io_(fd) {}

Context::~Context() = default;

// ---------------------------------------------------------------- TcpServer

TcpServer::TcpServer() = default;

// Blocks until each connection's thread has left contexts_, because those threads use this object.
// It must therefore not run in one of them, which would wait for itself.
TcpServer::~TcpServer() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

// Ports come in the order of bindings_ and stay readable after a stop, as closing the listeners
// does not clear them.
std::vector<std::uint16_t> TcpServer::BoundPorts() const {
    return boundPorts_;
}

std::size_t TcpServer::ConnectionCount() {
    std::lock_guard lock(contextsMutex_);
    return contexts_.size();
}

void TcpServer::SetActive(bool active) {
    // Turning off looks at active_ alone. FailListening leaves that flag set, so a server whose
    // listener failed still goes through the full stop.
    if (active ? Active() : !active_.load()) return;
    if (active) {
        if (active_.load()) CloseListeners();  // the listener failed; connections go on
        // Sockets and ports are gathered in locals and reach the members only when everything has
        // succeeded. Until then fail closes whatever was opened, so one bad binding leaves no
        // socket behind.
        std::vector<int> fds;
        std::vector<std::uint16_t> ports;
        auto fail = [&](const std::string& what, int err) {
            for (int fd : fds) ::close(fd);
            throw NetError("Could not bind socket. " + what + ": " + std::strerror(err));
        };
        for (const Binding& b : bindings_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) fail("socket", errno);
            fds.push_back(fd);
            // SO_REUSEADDR allows a restart to bind again while old connections on the port are
            // still in TIME_WAIT.
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            // A binding without a port takes defaultPort_. If that is 0 too, the system picks a
            // free port at bind.
            addr.sin_port = htons(b.port ? b.port : defaultPort_);
            if (::inet_pton(AF_INET, b.ip.empty() ? "0.0.0.0" : b.ip.c_str(), &addr.sin_addr) != 1)
                fail("Address " + b.ip + " is not valid", EINVAL);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
                fail("Address " + b.ip + ":" + std::to_string(ntohs(addr.sin_port)), errno);
            if (::listen(fd, listenQueue_) < 0) fail("listen", errno);
            // Read back because the port may have been chosen by the system; addr then holds the
            // real one.
            socklen_t len = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            ports.push_back(ntohs(addr.sin_port));
        }
        if (::pipe2(wakePipe_, O_CLOEXEC) < 0) fail("pipe", errno);
        listenFds_ = std::move(fds);
        boundPorts_ = std::move(ports);
        // Both flags are set before the thread starts, so that a failure it reports at once is not
        // overwritten.
        listenerFailed_.store(false);
        active_.store(true);
        listener_ = std::thread([this] { ListenLoop(); });
        return;
    }
    // The listener ends first: it alone adds to contexts_, so once it is joined the list can only
    // shrink and the wait below can finish.
    CloseListeners();
    active_.store(false);
    {
        std::unique_lock lock(contextsMutex_);
        for (Context* c : contexts_) c->Disconnect();
        // The wait releases contextsMutex_, which the ending threads need to remove themselves. It
        // has no time limit, so a handler that does not return holds this call.
        allGone_.wait(lock, [this] { return contexts_.empty(); });
    }
}

// Returns true when all connections were gone by the deadline; on false the remaining threads are
// still running. The listener is not touched, so call StopListening first if no new connection may
// join.
bool TcpServer::DisconnectAll(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(contextsMutex_);
    for (Context* c : contexts_) c->Disconnect();
    return allGone_.wait_until(lock, deadline, [this] { return contexts_.empty(); });
}

// Leaves active_ set and the connections running, so that SetActive(false) still has its work to
// do.
void TcpServer::StopListening() {
    CloseListeners();
}

// Harmless to repeat, since the thread, the list and the pipe are each reset. Must not be called
// from the listener's own thread, for example inside OnAccept, because a thread cannot join
// itself.
void TcpServer::CloseListeners() {
    if (listener_.joinable()) {
        const char x = 1;
        [[maybe_unused]] auto r = ::write(wakePipe_[1], &x, 1);
        // The join comes before any close, as the thread still reads listenFds_ and polls these
        // descriptors.
        listener_.join();
    }
    for (int fd : listenFds_) ::close(fd);
    listenFds_.clear();
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void TcpServer::ListenLoop() {
    std::vector<pollfd> pfds;
    // Slot 0 is the wake pipe, which is why the accept loop below starts at 1.
    pfds.push_back({wakePipe_[0], POLLIN, 0});
    for (int fd : listenFds_) pfds.push_back({fd, POLLIN, 0});
    for (;;) {
        const int r = ::poll(pfds.data(), pfds.size(), -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return FailListening(std::string("poll failed: ") + std::strerror(errno));
        if (pfds[0].revents & POLLIN) return;  // CloseListeners asks us to end
        // Such an event does not go away by itself: poll would return at once every time and the
        // loop would spin.
        for (const pollfd& p : pfds) {
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
                return FailListening("a listening socket failed (poll events " +
                                     std::to_string(p.revents) + ")");
        }
        for (std::size_t i = 1; i < pfds.size(); ++i) {
            if (!(pfds[i].revents & POLLIN)) continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd =
                ::accept4(pfds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors or a vanished peer: back off briefly, keep listening.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    ::poll(nullptr, 0, 50);
                continue;
            }
            // Zero or less means no limit. Only this thread adds connections, so the count cannot
            // rise between this test and StartConnection. The surplus socket is accepted and
            // closed, because left in the backlog it would keep waking poll.
            if (maxConnections_ > 0 && ConnectionCount() >= std::size_t(maxConnections_)) {
                ::close(fd);
                continue;
            }
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            // A filter that fails must neither stop the listener nor let the link in.
            bool accepted = false;
            const std::string peerText =
                std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
            try {
                // Without a filter everyone is let in. The filter sees the socket's address,
                // before any proxy header is read, so for a balancer it sees the balancer.
                accepted = !OnAccept || OnAccept(ip, ntohs(peer.sin_port));
            } catch (const std::exception& e) {
                Report("Listener :: accept filter failed: " + std::string(e.what()) +
                       " :: connection from " + peerText + " refused");
            } catch (...) {
                Report("Listener :: accept filter failed: unknown exception :: connection from " +
                       peerText + " refused");
            }
            if (!accepted) {
                ::close(fd);
                continue;
            }
            // Sends small writes at once instead of holding them back to be merged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            StartConnection(fd, ip, ntohs(peer.sin_port));
        }
    }
}

void TcpServer::FailListening(const std::string& why) {
    // Fail closed: no connection may wait in a backlog that nobody accepts from. The
    // sockets themselves are closed by CloseListeners, after this thread has been joined.
    listenerFailed_.store(true);
    for (int fd : listenFds_) ::shutdown(fd, SHUT_RDWR);
    Report("Listener :: " + why + " :: the server no longer accepts connections");
}

// Runs in the listener's thread and in connection threads, so OnListenerError may be called from
// several threads at once.
void TcpServer::Report(const std::string& text) {
    try {
        if (OnListenerError) OnListenerError(text);
    } catch (...) {
        // The report is all that the listener can do; it must not end it.
    }
}

namespace {
// Carries the arguments through the single pointer that pthread_create passes on; the new thread
// frees it.
struct ThreadStart {
    TcpServer* server;
    Context* ctx;
    void (*run)(TcpServer*, Context*);
};
}  // namespace

void TcpServer::StartConnection(int fd, const std::string& ip, std::uint16_t port) {
    auto ctx = std::make_unique<Context>(fd, ip, port);
    Context* raw = ctx.get();
    {
        // Registered before the thread exists, so that even a connection that ends at once finds
        // its entry to erase.
        std::lock_guard lock(contextsMutex_);
        contexts_.push_back(raw);
    }
    // Plain pthreads, because std::thread cannot set a stack size. The thread is detached and
    // nobody joins it; leaving contexts_ is what marks its end.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize_);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto start = std::make_unique<ThreadStart>(
        ThreadStart{this, raw, [](TcpServer* s, Context* c) { s->RunConnection(c); }});
    pthread_t tid;
    const int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
            std::unique_ptr<ThreadStart> st(static_cast<ThreadStart*>(p));
            st->run(st->server, st->ctx);
            return nullptr;
        },
        start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread for it: the connection is refused, as if closed at once.
        std::lock_guard lock(contextsMutex_);
        // Taken out before ctx frees the object, so that no walker of the list meets a dangling
        // pointer.
        contexts_.erase(std::find(contexts_.begin(), contexts_.end(), raw));
        if (contexts_.empty()) allGone_.notify_all();
        Report("Listener :: no thread for the connection from " + ip + ":" + std::to_string(port) +
               " (" + std::strerror(rc) + ") :: connection refused");
        return;  // ctx closes the socket
    }
    // The thread may already have finished and freed both objects. release only drops the
    // pointers, and nothing after a successful pthread_create may look into raw or ctx.
    start.release();  // the thread owns it now
    ctx.release();    // RunConnection owns and frees the context
}

// Applies to connections that reach TakeProxyHeader afterwards; those already past it are
// unaffected.
void TcpServer::SetProxySources(std::vector<std::string> sources) {
    std::lock_guard lock(proxyMutex_);
    proxySources_ = std::move(sources);
}

std::vector<std::string> TcpServer::ProxySources() const {
    std::lock_guard lock(proxyMutex_);
    return proxySources_;
}

// Runs in the connection's own thread, as ReadBytes requires. True lets the connection go on to
// the handlers; false means that it was reported and must be dropped.
bool TcpServer::TakeProxyHeader(Context& ctx) {
    {
        // The lock covers the lookup only, so that a slow header does not hold up SetProxySources.
        std::lock_guard lock(proxyMutex_);
        if (std::find(proxySources_.begin(), proxySources_.end(), ctx.PeerIP()) ==
            proxySources_.end())
            return true;  // not a balancer: whatever comes is the terminal's
    }
    const std::string from = ctx.PeerIP() + ":" + std::to_string(ctx.PeerPort());
    IOHandler& io = ctx.IO();
    const int before = io.ReadTimeout();
    io.SetReadTimeout(kProxyHeaderTimeoutMs);
    try {
        Bytes header;
        // Two exact reads take the header and not a byte more, so what follows stays buffered for
        // OnExecute. For a total length of 28 the second read appends 12 bytes; for 16 it appends
        // none.
        io.ReadBytes(header, kProxyV2FixedLength, false);
        const std::size_t length = ProxyV2Length(header.data());
        io.ReadBytes(header, length - kProxyV2FixedLength, true);
        if (const auto source = ParseProxyV2(header)) ctx.SetPeer(source->ip, source->port);
        // Restored only on success, since a refused connection is not read again.
        io.SetReadTimeout(before);
        return true;
    } catch (const ReadTimeoutError&) {
        Report("PROXY :: no header from " + from + " within " +
               std::to_string(kProxyHeaderTimeoutMs) + " ms :: connection closed");
    } catch (const ClosedGracefullyError&) {
        Report("PROXY :: " + from + " closed inside the header :: connection closed");
    } catch (const std::exception& e) {
        Report("PROXY :: bad header from " + from + " :: " + e.what() + " :: connection closed");
    }
    return false;
}

void TcpServer::RunConnection(Context* raw) {
    std::unique_ptr<Context> ctx(raw);
    // Keeps an exception inside its own connection: it goes to OnException, whose own exceptions
    // are swallowed, and the false result ends the handler loop. An unset OnConnect or
    // OnDisconnect is simply passed over.
    auto guarded = [&](const Handler& h) {
        try {
            if (h) h(*ctx);
            return true;
        } catch (const std::exception& e) {
            try {
                if (OnException) OnException(*ctx, e);
            } catch (...) {
            }
        } catch (...) {
            try {
                if (OnException) OnException(*ctx, NetError("Unknown exception"));
            } catch (...) {
            }
        }
        ctx->Disconnect();
        return false;
    };
    // A connection that a listed balancer opened without a proper header never reaches the
    // server's handlers: fail closed.
    if (TakeProxyHeader(*ctx)) {
        if (guarded(OnConnect)) {
            while (ctx->Connected() && guarded(OnExecute)) {
            }
        }
        // Runs even when OnConnect threw, so it must cope with a connection that was only partly
        // set up.
        guarded(OnDisconnect);
    }
    ctx->Disconnect();
    std::lock_guard lock(contextsMutex_);
    contexts_.erase(std::find(contexts_.begin(), contexts_.end(), raw));
    // The context dies under the lock: a walker never sees a half-destroyed one.
    ctx.reset();
    // Notified with the lock held, so that a thread waiting to destroy the server cannot go on
    // while allGone_ is still in use here.
    if (contexts_.empty()) allGone_.notify_all();
}

// Lists each address once, in the system's order and with loopback included. A failed query gives
// an empty list, not an exception.
std::vector<std::string> LocalIPv4Addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, ip, sizeof ip);
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace net
