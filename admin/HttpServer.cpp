#include "admin/HttpServer.h"

#include "admin/EventStream.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After an answer that closes the connection, what the client still sends is read and
// dropped for a while, so that closing does not reset the connection before the client has
// read the answer (a client still sending an oversized body, say).
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kDrainChunk = 4096;
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace

class HttpServer::Impl {
public:
    class Connection;

    Impl(HttpLimits limits, Handler handler, Refusal refusal)
        : limits_(limits),
          handler_(std::move(handler)),
          refusal_(std::move(refusal)),
          workers_(limits.workers) {}

    bool Listen(const std::string& address, std::uint16_t port, std::uint16_t& bound,
                std::string& error);
    void Stop();

    // The rest: the I/O thread only.
    void Accept();
    void Admit(tcp::socket socket);
    // Makes room for one more connection from address by closing one of address's own (at
    // its cap) or of the address with the most (at the total's).
    void Evict(const asio::ip::address& from);
    void Forget(Connection& c);

    const HttpLimits limits_;
    const Handler handler_;
    const Refusal refusal_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    tcp::acceptor acceptor_{io_};
    asio::steady_timer acceptRetry_{io_};
    // The open connections in the order they were accepted: the front is the oldest.
    std::list<std::shared_ptr<Connection>> open_;
    std::map<asio::ip::address, std::size_t> perAddress_;
    std::thread ioThread_;
    // Last: destroyed first, so that no worker outlives what its work refers to.
    asio::thread_pool workers_;
};

class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Phase { Header, Body, Handling, Delayed, Writing, Streaming, Closing };

    Connection(Impl& server, tcp::socket socket, asio::ip::address peer)
        : peer_(std::move(peer)), server_(server), stream_(std::move(socket)) {}

    void Start() { ReadRequest(); }
    // Idempotent; leaves pending operations to end with an error that they ignore.
    void Close();

    Phase phase_ = Phase::Header;
    const asio::ip::address peer_;
    std::list<std::shared_ptr<Connection>>::iterator self_;

private:
    void ReadRequest();
    void OnHeader(beast::error_code ec);
    void ReadBody();
    void OnBody(beast::error_code ec);
    void Failed(beast::error_code ec);
    void Dispatch();
    void Answer(HttpResponse out, bool keepAlive);
    void Refuse(int status, const std::string& reason);
    void Write(bool closeAfter);
    void Linger();
    void StartStream(HttpResponse out);
    void PumpStream();
    void WriteStream();  // streamOut_, within the stream deadline
    void WatchStreamPeer();

    Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kReadBuffer};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::empty_body> continue_{http::status::continue_, 11};
    http::response<http::string_body> response_;
    unsigned version_ = 11;
    bool head_ = false;
    std::size_t drained_ = 0;
    bool closed_ = false;
    asio::steady_timer delay_{stream_.get_executor()};
    std::shared_ptr<EventStream> events_;
    std::string streamOut_;  // the events being written
    bool streamWriting_ = false;
    std::array<char, 512> peerInput_{};  // what a stream's viewer sends, dropped
};

using Connection = HttpServer::Impl::Connection;

void Connection::Close() {
    if (closed_) return;
    closed_ = true;
    delay_.cancel();
    if (events_) {
        events_->SetWake({});
        events_->Close();
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    server_.Forget(*this);
}

void Connection::ReadRequest() {
    phase_ = Phase::Header;
    head_ = false;
    // An idle connection keeps no more than it needs: the last answer and an emptied
    // buffer's room go.
    response_ = {};
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(std::uint32_t(server_.limits_.maxHeaderBytes));
    parser_->body_limit(server_.limits_.maxBody);
    stream_.expires_after(server_.limits_.headerDeadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) return Failed(ec);
    const auto& request = parser_->get();
    version_ = request.version();
    head_ = request.method() == http::verb::head;
    if (std::size_t(std::distance(request.begin(), request.end())) >
        server_.limits_.maxHeaderFields)
        return Refuse(
            431, "more than " + std::to_string(server_.limits_.maxHeaderFields) + " header fields");
    // A transfer coding other than chunked leaves the body's end unknown.
    if (request.count(http::field::transfer_encoding) && !parser_->chunked())
        return Refuse(400, "malformed request: a Transfer-Encoding other than chunked");
    phase_ = Phase::Body;
    stream_.expires_after(server_.limits_.bodyDeadline);
    if (parser_->is_done()) return Dispatch();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
        http::async_write(stream_, continue_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->ReadBody();
                          });
        return;
    }
    ReadBody();
}

void Connection::ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
}

void Connection::OnBody(beast::error_code ec) {
    if (closed_) return;
    if (ec) return Failed(ec);
    Dispatch();
}

void Connection::Failed(beast::error_code ec) {
    if (ec == http::error::header_limit)
        return Refuse(431, "the request's headers exceed " +
                               std::to_string(server_.limits_.maxHeaderBytes) + " bytes");
    if (ec == http::error::body_limit)
        return Refuse(413,
                      "the body exceeds " + std::to_string(server_.limits_.maxBody) + " bytes");
    // The client closed, went quiet past a deadline, or the connection broke: nobody to
    // answer. A request cut short by the client's close is no request either.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::end_of_stream).category())
        return Close();
    Refuse(400, "malformed request: " + ec.message());
}

void Connection::Dispatch() {
    phase_ = Phase::Handling;
    stream_.expires_never();
    auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    const beast::string_view target = message.target();
    request.path = std::string(target.substr(0, target.find('?')));
    if (const auto q = target.find('?'); q != beast::string_view::npos)
        request.query = std::string(target.substr(q + 1));
    request.authorization = std::string(message[http::field::authorization]);
    request.cookie = std::string(message[http::field::cookie]);
    request.csrfToken = std::string(message["X-CSRF-Token"]);
    request.origin = std::string(message[http::field::origin]);
    request.host = std::string(message[http::field::host]);
    request.contentType = std::string(message[http::field::content_type]);
    request.peer = peer_.to_string();
    request.body = std::move(message.body());
    const bool keepAlive = message.keep_alive();
    asio::post(server_.workers_, [self = shared_from_this(), request = std::move(request),
                                  keepAlive]() mutable {
        HttpResponse out;
        try {
            out = self->server_.handler_(request);
        } catch (...) {
            out = self->server_.refusal_(500, "internal error");
        }
        Impl& server = self->server_;
        asio::post(server.io_, [self = std::move(self), out = std::move(out), keepAlive]() mutable {
            self->Answer(std::move(out), keepAlive);
        });
    });
}

void Connection::Answer(HttpResponse out, bool keepAlive) {
    if (closed_) return;
    if (out.delay.count() > 0) {
        const auto delay = std::exchange(out.delay, std::chrono::milliseconds(0));
        phase_ = Phase::Delayed;
        delay_.expires_after(delay);
        delay_.async_wait([self = shared_from_this(), out = std::move(out),
                           keepAlive](beast::error_code ec) mutable {
            if (self->closed_ || ec) return;
            self->Answer(std::move(out), keepAlive);
        });
        return;
    }
    if (out.stream) return StartStream(std::move(out));
    response_ = {};
    response_.version(version_);
    response_.result(unsigned(out.status));
    response_.set(http::field::content_type, out.contentType);
    for (const auto& [name, value] : out.headers) response_.set(name, value);
    response_.body() = std::move(out.body);
    response_.keep_alive(keepAlive);
    response_.prepare_payload();
    if (head_) response_.body().clear();  // the length stays that of the GET answer
    Write(!keepAlive);
}

void Connection::Refuse(int status, const std::string& reason) {
    Answer(server_.refusal_(status, reason), false);
}

void Connection::Write(bool closeAfter) {
    phase_ = Phase::Writing;
    stream_.expires_after(server_.limits_.writeDeadline);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), closeAfter](beast::error_code ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) return self->Close();
                          if (closeAfter) return self->Linger();
                          self->ReadRequest();
                      });
}

void Connection::Linger() {
    if (phase_ != Phase::Closing) {
        phase_ = Phase::Closing;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTime);
    }
    buffer_.clear();  // what is left unread is dropped with the rest
    stream_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                if (self->closed_) return;
                                self->drained_ += n;
                                if (ec || self->drained_ > kLingerBytes) return self->Close();
                                self->Linger();
                            });
}

void Connection::StartStream(HttpResponse out) {
    phase_ = Phase::Streaming;
    events_ = std::move(out.stream);
    std::string head = "HTTP/1.1 " + std::to_string(out.status) +
                       " OK\r\nContent-Type: " + out.contentType +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [name, value] : out.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    streamOut_ = std::move(head);
    // Pushes from other threads wake the I/O thread; the stream keeps no reference to the
    // connection, and the connection detaches when it closes.
    std::weak_ptr<Connection> weak = shared_from_this();
    events_->SetWake([weak, &io = server_.io_] {
        asio::post(io, [weak] {
            if (const auto c = weak.lock()) c->PumpStream();
        });
    });
    WatchStreamPeer();
    WriteStream();
}

void Connection::PumpStream() {
    if (closed_ || streamWriting_) return;
    bool ended = false;
    streamOut_ = events_->Take(ended);
    if (ended) return Close();
    if (streamOut_.empty()) {
        stream_.expires_never();
        return;
    }
    WriteStream();
}

void Connection::WriteStream() {
    streamWriting_ = true;
    stream_.expires_after(server_.limits_.streamDeadline);
    asio::async_write(stream_, asio::buffer(streamOut_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->streamWriting_ = false;
                          if (self->closed_) return;
                          if (ec) return self->Close();
                          self->PumpStream();
                      });
}

void Connection::WatchStreamPeer() {
    // A viewer has nothing more to say: what it sends is dropped, and its close ends the
    // stream at once rather than at the next failed write.
    stream_.socket().async_read_some(
        asio::buffer(peerInput_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->closed_) return;
            if (ec) return self->Close();
            self->WatchStreamPeer();
        });
}

bool HttpServer::Impl::Listen(const std::string& address, std::uint16_t port, std::uint16_t& bound,
                              std::string& error) {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(address, ec), port);
    if (ec) {  // a host name, such as localhost: its first address
        tcp::resolver resolver(io_);
        const auto found =
            resolver.resolve(address, std::to_string(port),
                             tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || found.empty()) {
            error = "cannot listen on " + address + ": " +
                    (ec ? ec.message() : std::string("no address"));
            return false;
        }
        endpoint = found.begin()->endpoint();
    }
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + address + (port ? ":" + std::to_string(port) : "") + ": " +
                ec.message();
        return false;
    }
    bound = acceptor_.local_endpoint().port();
    Accept();
    ioThread_ = std::thread([this] {
        // A handler that throws (out of memory, say) loses its connection, not the server.
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
            }
        }
    });
    return true;
}

void HttpServer::Impl::Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin.
            acceptRetry_.expires_after(kAcceptRetry);
            acceptRetry_.async_wait([this](beast::error_code waited) {
                if (!waited) Accept();
            });
            return;
        }
        Admit(std::move(socket));
        Accept();
    });
}

void HttpServer::Impl::Admit(tcp::socket socket) {
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    // Answers are written whole; waiting to fill a segment only delays keep-alive requests.
    socket.set_option(tcp::no_delay(true), ec);
    const asio::ip::address address = peer.address();
    if (perAddress_[address] >= limits_.maxPerAddress) Evict(address);
    if (open_.size() >= limits_.maxConnections) {
        const auto most =
            std::max_element(perAddress_.begin(), perAddress_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        if (most != perAddress_.end()) Evict(most->first);
    }
    auto c = std::make_shared<Connection>(*this, std::move(socket), address);
    open_.push_back(c);
    c->self_ = std::prev(open_.end());
    ++perAddress_[address];
    c->Start();
}

namespace {
// Which connection gives way first: one that has had its answer, one that has not finished
// its request (an idle or slow client), a held-back refusal; then one being answered, a
// viewer's stream, and last one whose request is being handled.
int EvictionRank(Connection::Phase phase) {
    switch (phase) {
        case Connection::Phase::Closing:
            return 0;
        case Connection::Phase::Header:
            return 1;
        case Connection::Phase::Body:
            return 2;
        case Connection::Phase::Delayed:
            return 3;
        case Connection::Phase::Writing:
            return 4;
        case Connection::Phase::Streaming:
            return 5;
        case Connection::Phase::Handling:
            break;
    }
    return 6;
}
}  // namespace

void HttpServer::Impl::Evict(const asio::ip::address& from) {
    // The oldest of the lowest rank: open_ is in the order of acceptance.
    std::shared_ptr<Connection> victim;
    for (const auto& c : open_)
        if (c->peer_ == from && (!victim || EvictionRank(c->phase_) < EvictionRank(victim->phase_)))
            victim = c;
    if (victim) victim->Close();
}

void HttpServer::Impl::Forget(Connection& c) {
    const auto count = perAddress_.find(c.peer_);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    open_.erase(c.self_);  // the caller holds a reference: c lives on until it returns
}

void HttpServer::Impl::Stop() {
    if (!ioThread_.joinable()) return;
    asio::post(io_, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        acceptRetry_.cancel();
        const auto all = open_;
        for (const auto& c : all) c->Close();
        // What the closes leave pending is dropped with the loop, not waited for.
        io_.stop();
    });
    work_.reset();
    ioThread_.join();
    // Work not yet begun is dropped; a running handler ends on its own bounds.
    workers_.stop();
    workers_.join();
}

HttpServer::HttpServer(HttpLimits limits, Handler handler, Refusal refusal)
    : impl_(std::make_unique<Impl>(limits, std::move(handler), std::move(refusal))) {}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Start(const std::string& address, std::uint16_t port, std::string& error) {
    return impl_->Listen(address, port, port_, error);
}

void HttpServer::Stop() {
    impl_->Stop();
}
