// Our TCP server layer: bindings, a listener, one thread per accepted connection and
// a timed exact-count reader. All platform socket code of the system lives in this module.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/DeadlineMutex.h"

namespace net {

// Failures of the layer. Callers tell them apart by type; the texts are fixed all the same,
// because log lines and the operator's list of ignored exceptions see them.
class NetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A wait that ran out: either direction.
class TimeoutError : public NetError {
public:
    using NetError::NetError;
};
class ReadTimeoutError : public TimeoutError {
public:
    ReadTimeoutError() : TimeoutError("Read timed out.") {}
};
// The peer did not drain a write within the write timeout.
class WriteTimeoutError : public TimeoutError {
public:
    WriteTimeoutError() : TimeoutError("Write timed out.") {}
};
class ClosedGracefullyError : public NetError {
public:
    ClosedGracefullyError() : NetError("Connection Closed Gracefully.") {}
};
// A write after this side has ended the link.
class DisconnectedError : public NetError {
public:
    DisconnectedError() : NetError("Disconnected.") {}
};

using Bytes = std::vector<std::uint8_t>;
using Deadline = std::chrono::steady_clock::time_point;

// Bounds every write that this thread starts while the scope lives, whatever the link's
// own write timeout: a thread that serves many links (the main thread) must not wait long
// on one of them. Scopes nest; the inner bound wins while it lives.
class WriteBound {
public:
    explicit WriteBound(std::chrono::milliseconds bound);
    ~WriteBound();
    WriteBound(const WriteBound&) = delete;
    WriteBound& operator=(const WriteBound&) = delete;

private:
    std::chrono::milliseconds previous_;
};

// Per-connection reader and writer. Reads come from an input buffer of our own, so that a
// timed-out read keeps what did arrive for the next call.
class IOHandler {
public:
    explicit IOHandler(int fd);
    ~IOHandler();
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    int ReadTimeout() const { return readTimeoutMs_.load(); }
    void SetReadTimeout(int ms) { readTimeoutMs_.store(ms); }
    // Bounds a write that the peer does not drain; 0 waits for ever.
    int WriteTimeout() const { return writeTimeoutMs_.load(); }
    void SetWriteTimeout(int ms);

    // Blocks until exactly count bytes are there; each wait is bounded by ReadTimeout.
    void ReadBytes(Bytes& buffer, std::size_t count, bool append);
    // When a write that starts now must be done: the write timeout, or this thread's
    // WriteBound when that is shorter; far away when neither bounds it.
    Deadline WriteDeadline() const;
    // Sends the whole buffer by the deadline (WriteDeadline() when none is given) or
    // throws. A write that fails or runs out of time ends the link: a partial frame cannot
    // be taken back, and the peer is not reading anyway.
    void Write(const Bytes& data);
    void Write(const std::uint8_t* data, std::size_t size);
    void Write(const std::uint8_t* data, std::size_t size, Deadline deadline);
    // A write is under way (possibly blocked on a peer that does not read).
    bool WritePending() const { return writers_.load() > 0; }
    // A write failed or timed out; the link has been ended.
    bool WriteFailed() const { return writeFailed_.load(); }
    // Ends the link as a failed write does: for a writer that could not even begin in time.
    void EndAfterFailedWrite();

    // The input has one owner: the thread that reads (the connection's own thread). Only
    // ReadBytes, DiscardInput and PeekInput take bytes off the socket, and only the owner
    // calls them; a second reader could put later bytes ahead of earlier ones, or take a
    // frame that the owner is about to wait for.
    //
    // Unread input: our buffer plus whatever the socket holds right now. Any thread; it
    // counts (FIONREAD) without reading.
    bool InputBufferIsEmpty();
    std::size_t InputBufferSize();
    // Throws away everything received but not yet read. The owner only.
    void DiscardInput();
    // A copy of what was received but not yet read (at most limit bytes). The owner only.
    Bytes PeekInput(std::size_t limit);
    // Marks the link as closed by this side: later reads fail as a peer close would.
    void CloseGracefully();
    bool ClosedGracefully() const { return closedGracefully_.load(); }
    bool Connected() const { return !closedGracefully_.load() && !shutdown_.load(); }
    // Ends the link at once; a blocked read in the connection thread returns.
    void Shutdown();
    // The socket, for what this class does not offer (socket options, tests).
    int NativeHandle() const { return fd_; }
    // True when this side has ended the link or the peer has closed or reset it; looks
    // without reading, so unread input stays.
    bool PeerGone();
    // True when this side has ended the link, or the peer has reset it (or shut both
    // directions): no answer can reach it any more. A peer that only closed its sending side
    // (shutdown(SHUT_WR)) may still read, and is not lost. Looks without reading.
    bool PeerUnreachable();

private:
    void PullAvailable();  // non-blocking: appends what the socket holds to inBuf_
    bool FillOnce(int timeoutMs);

    int fd_;
    std::atomic<int> readTimeoutMs_{-1};
    std::atomic<int> writeTimeoutMs_{0};
    std::atomic<bool> closedGracefully_{false};
    std::atomic<bool> shutdown_{false};
    std::atomic<bool> writeFailed_{false};
    std::atomic<int> writers_{0};
    // Guards inBuf_ and inPos_. They belong to the owner's thread, which alone fills and
    // empties them; the lock covers the look of another thread (the stop check counts
    // unread input) and is never held across a wait or a recv.
    std::mutex inMutex_;
    Bytes inBuf_;
    std::size_t inPos_ = 0;
    locking::DeadlineMutex writeMutex_;  // one write at a time on the socket
};

// User data that a context owns (the server stores its client core here).
class ContextData {
public:
    virtual ~ContextData() = default;
};

class TcpServer;

// One accepted connection.
class Context {
public:
    Context(int fd, std::string peerIp, std::uint16_t peerPort);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Stable decimal number for log lines, unique in the process.
    std::uint64_t Id() const { return id_; }
    IOHandler& IO() { return io_; }
    // The terminal's address: the socket's peer, or what a PROXY header of a listed
    // balancer said (set by the connection's own thread before its connect handler).
    const std::string& PeerIP() const { return peerIp_; }
    std::uint16_t PeerPort() const { return peerPort_; }
    void SetPeer(std::string ip, std::uint16_t port) {
        peerIp_ = std::move(ip);
        peerPort_ = port;
    }
    bool Connected() const { return io_.Connected(); }
    void Disconnect() { io_.Shutdown(); }

    // The user-data slot. The connection's own thread sets and takes it, under the server's
    // context-list lock, and may read it without that lock; any other thread reads it only
    // under the lock, which keeps the data alive while it is used.
    ContextData* Data() const { return data_.get(); }
    void SetData(std::unique_ptr<ContextData> data) { data_ = std::move(data); }
    std::unique_ptr<ContextData> TakeData() { return std::move(data_); }

private:
    const std::uint64_t id_;
    std::string peerIp_;
    std::uint16_t peerPort_;
    IOHandler io_;
    std::unique_ptr<ContextData> data_;
};

struct Binding {
    std::string ip;
    std::uint16_t port = 0;  // 0 takes the server's default port
};

// The list of live contexts, locked for as long as this object lives.
class LockedContextList {
public:
    LockedContextList(std::mutex& m, const std::vector<Context*>& list) : lock_(m), list_(list) {}
    const std::vector<Context*>& List() const { return list_; }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }
    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }

private:
    std::unique_lock<std::mutex> lock_;
    const std::vector<Context*>& list_;
};

class TcpServer {
public:
    using Handler = std::function<void(Context&)>;
    using ExceptionHandler = std::function<void(Context&, const std::exception&)>;
    // Asked in the listener thread for every accepted connection before it gets a thread;
    // false closes it at once.
    // A filter that throws refuses the connection as well; the failure is reported.
    using AcceptFilter = std::function<bool(const std::string& ip, std::uint16_t port)>;
    // A failure of the listener thread, as a log line: a failed accept filter, or the end of
    // listening after an error (Active() is false from then on); also a connection of a
    // listed balancer refused for its PROXY header (from that connection's thread).
    using ErrorReport = std::function<void(const std::string& text)>;

    TcpServer();
    ~TcpServer();  // deactivates
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    std::vector<Binding>& Bindings() { return bindings_; }
    std::uint16_t DefaultPort() const { return defaultPort_; }
    void SetDefaultPort(std::uint16_t p) { defaultPort_ = p; }
    int ListenQueue() const { return listenQueue_; }
    void SetListenQueue(int n) { listenQueue_ = n; }
    int MaxConnections() const { return maxConnections_; }  // 0: no limit
    void SetMaxConnections(int n) { maxConnections_ = n; }
    // Stack of each connection thread; small, because a site may hold thousands.
    std::size_t ThreadStackSize() const { return stackSize_; }
    void SetThreadStackSize(std::size_t bytes) { stackSize_ = bytes; }

    // The addresses (IPv4 text) whose connections begin with a PROXY v2 header; from any
    // other address such bytes are ordinary input. A connection from a listed address
    // without a well-formed header within ProxyHeaderTimeout is closed and reported.
    void SetProxySources(std::vector<std::string> sources);
    std::vector<std::string> ProxySources() const;
    static constexpr int kProxyHeaderTimeoutMs = 3000;

    Handler OnConnect, OnExecute, OnDisconnect;
    ExceptionHandler OnException;
    AcceptFilter OnAccept;
    ErrorReport OnListenerError;

    // Listening: false also after the listener has failed, while live connections go on.
    bool Active() const { return active_.load() && !listenerFailed_.load(); }
    // true: binds every binding and listens (throws NetError on a bind failure, leaving the
    // server inactive); after a listener failure, listens afresh. false: stops listening,
    // closes every connection and returns only when every disconnect handler has run.
    void SetActive(bool active);
    // Closes the listening sockets; live connections go on and Active stays true.
    void StopListening();
    // Ends every connection and waits until their disconnect handlers have run, at most
    // until deadline; true when none is left.
    bool DisconnectAll(std::chrono::steady_clock::time_point deadline);
    // Ports actually bound, in binding order (for a binding on port 0 with no default).
    std::vector<std::uint16_t> BoundPorts() const;

    LockedContextList LockList() { return LockedContextList(contextsMutex_, contexts_); }
    std::size_t ConnectionCount();

private:
    void ListenLoop();
    void StartConnection(int fd, const std::string& ip, std::uint16_t port);
    void RunConnection(Context* ctx);
    // Reads the PROXY header of a connection from a listed address; false (reported) when
    // it is missing or malformed.
    bool TakeProxyHeader(Context& ctx);
    void CloseListeners();
    // Listener thread: stops accepting for good and reports why.
    void FailListening(const std::string& why);
    void Report(const std::string& text);

    std::vector<Binding> bindings_;
    // Guards proxySources_, set by the main thread and read by connection threads.
    mutable std::mutex proxyMutex_;
    std::vector<std::string> proxySources_;
    std::uint16_t defaultPort_ = 0;
    int listenQueue_ = 100;
    int maxConnections_ = 0;
    std::size_t stackSize_ = 1024 * 1024;

    std::atomic<bool> active_{false};          // started, until SetActive(false)
    std::atomic<bool> listenerFailed_{false};  // the listener thread ended on an error
    std::vector<int> listenFds_;
    std::vector<std::uint16_t> boundPorts_;
    int wakePipe_[2] = {-1, -1};
    std::thread listener_;

    // The context-list lock: guards contexts_ and the user-data slot of each context.
    // Lock order: it may be followed by a database core's mutex or a client core's send
    // serialisation (the engine's lock, then the socket's write lock), never the reverse.
    // The device registry's mutex and the server component's lock are innermost: never held
    // while waiting for another lock. No unbounded blocking under this lock: a holder may
    // wait for a database call (bounded by its retries) or a write (bounded by the write
    // timeout), never for a read, a thread to end or the main thread.
    std::mutex contextsMutex_;
    std::vector<Context*> contexts_;
    std::condition_variable allGone_;  // signalled when contexts_ becomes empty
};

// The local host's IPv4 addresses as the network stack reports them.
std::vector<std::string> LocalIPv4Addresses();

}  // namespace net
