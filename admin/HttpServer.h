// A small HTTP/1.1 server for the admin interface. One I/O thread serves every connection
// asynchronously, so a slow or idle client costs a socket and a small buffer, never a
// thread; the handler runs on a few worker threads of its own, since it may wait for the
// main thread. Requests on one connection (pipelined or not) are answered in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class EventStream;

struct HttpRequest {
    std::string method;  // as sent: GET, POST or any other token
    std::string path;    // the target without its query
    std::string query;   // what follows the '?', without it
    std::string authorization;
    std::string cookie;
    std::string csrfToken;  // X-CSRF-Token
    std::string origin;     // Origin
    std::string host;       // Host
    std::string contentType;
    std::string peer;  // the client's address
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before it is written, without holding a thread (the slow-down
    // of repeated failed logins).
    std::chrono::milliseconds delay{0};
    // When set, the answer is this event stream: the headers go out at once, then whatever
    // is pushed to it, until either side ends it. The connection is closed after it.
    std::shared_ptr<EventStream> stream;
};

struct HttpLimits {
    // Connections at once, in all and from one address. When one is reached, a new
    // connection takes the place of another: from its own address at that address's cap,
    // else from the address that holds the most, so that one more address always gets in.
    // The one closed is the oldest of those that do the least: lingering after an answer,
    // then waiting for a request's headers or body, a held-back refusal, an answer being
    // written, a stream, and last a request being handled.
    std::size_t maxConnections = 512;
    std::size_t maxPerAddress = 128;
    std::size_t maxHeaderBytes = 16 * 1024;  // request line and headers
    std::size_t maxHeaderFields = 100;
    std::size_t maxBody = 256 * 1024;
    // One deadline for a request's headers (counted from the accept or the end of the
    // previous answer, so it also ends an idle connection), one for its body and one for
    // writing the answer; none is renewed by each read or write.
    std::chrono::milliseconds headerDeadline{5000};
    std::chrono::milliseconds bodyDeadline{10000};
    std::chrono::milliseconds writeDeadline{10000};
    // An event stream whose queued events have not all been written within this is cut
    // off: its viewer stopped reading.
    std::chrono::milliseconds streamDeadline{10000};
    unsigned workers = 4;
};

class HttpServer {
public:
    // Worker threads. What it throws becomes a 500.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // The answer to a request the server refuses by itself (malformed, too large).
    using Refusal = std::function<HttpResponse(int status, const std::string& reason)>;

    HttpServer(HttpLimits limits, Handler handler, Refusal refusal);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (port 0 picks a free one) and serves. False, with the reason in error, when the
    // address cannot be bound.
    bool Start(const std::string& address, std::uint16_t port, std::string& error);
    // Closes every connection at once, whatever state it is in, and waits for the handlers
    // that are running.
    void Stop();
    std::uint16_t Port() const { return port_; }

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};
