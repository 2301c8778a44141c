// The HTTP layer of the admin interface over real loopback sockets: pipelining, the
// refusals it makes by itself, deadlines, the connection limits, a stop while a client
// is still sending, and event streams fed from other threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "admin/EventStream.h"
#include "admin/HttpServer.h"

namespace {

using namespace std::chrono_literals;

// A client socket; reads wait at most 10 s so that a defect fails instead of hanging.
class Client {
public:
    // from: the loopback address to connect from (any of 127.0.0.0/8), so that one test can
    // be several clients' addresses.
    explicit Client(std::uint16_t port, const char* from = nullptr)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // When the time runs out, recv fails with an error that Fill keeps in errno_, so
        // ClosedByServer answers false instead of taking silence for a close.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (from) {
            // The port stays 0, so the system picks one and only the address is fixed.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }
    void Send(const std::string& text) {
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            // Gives up without failing the test: a server that refuses a request may close while
            // the rest is still being sent, and the answer is what counts. MSG_NOSIGNAL keeps such
            // a send from ending the whole process with SIGPIPE.
            if (n <= 0) return;
            sent += std::size_t(n);
        }
    }
    struct Response {
        int status = 0;
        std::string headers;
        std::string body;
    };
    // The next response; status 0 when the connection ended first. An answer to HEAD has
    // no body whatever its length says.
    Response Read(bool head = false) {
        Response r;
        std::size_t end;
        // What arrives beyond one response stays in buf_ for the next call, which is how pipelined
        // answers are told apart.
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill()) return r;
        // Keeps the line end of the last field, so a search for a field with its "\r\n" also finds
        // the last one; the erase then drops the blank line as well.
        r.headers = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        // In "HTTP/1.1 200 OK" the first space is at 8, so the three digits from 9 on are the
        // status.
        r.status = std::stoi(r.headers.substr(r.headers.find(' ') + 1, 3));
        std::size_t length = 0;
        const auto at = r.headers.find("Content-Length: ");
        // "Content-Length: " has 16 characters, and the number follows them. Without the field the
        // body counts as empty.
        if (at != std::string::npos && !head) length = std::stoul(r.headers.substr(at + 16));
        while (buf_.size() < length)
            if (!Fill()) break;
        r.body = buf_.substr(0, length);
        buf_.erase(0, std::min(length, buf_.size()));
        return r;
    }
    // True when the server has closed the connection by now, without waiting.
    bool EndedAlready() {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        // With nothing to read on an open connection, recv fails with another error, which means
        // not ended. Bytes that are waiting also count as not ended, and they are lost to Read.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // True once the server has closed the connection (whatever it answered before).
    bool ClosedByServer() {
        while (Fill()) buf_.clear();
        return errno_ == 0;
    }

private:
    bool Fill() {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            // A reset counts as a close, because a server that closes with unread input sends one.
            // Any other error, such as the timeout, is kept.
            errno_ = n == 0 || errno == ECONNRESET ? 0 : errno;
            return false;
        }
        buf_.append(chunk, std::size_t(n));
        return true;
    }
    const int fd_;
    bool connected_ = false;
    std::string buf_;
    int errno_ = 0;
};

// Small enough for a test to pass each limit with a short request.
HttpLimits TestLimits() {
    HttpLimits limits;
    limits.maxBody = 1024;
    limits.maxHeaderBytes = 4096;
    limits.maxHeaderFields = 20;
    limits.workers = 2;
    return limits;
}

// Answers with the method and path it was given, and the body's size.
class EchoServer {
public:
    explicit EchoServer(HttpLimits limits = TestLimits())
        : http_(
              limits,
              [](const HttpRequest& r) {
                  HttpResponse out;
                  out.contentType = "text/plain";
                  out.body = r.method + " " + r.path + " " + std::to_string(r.body.size());
                  // Holds the answer back for a second, so a test can have connections that wait
                  // for their answer.
                  if (r.path == "/slow") out.delay = 1s;  // as a refused login's answer
                  return out;
              },
              [](int status, const std::string& reason) {
                  HttpResponse out;
                  out.status = status;
                  out.body = reason;
                  return out;
              }) {
        std::string error;
        // Port 0 lets the system choose a free one, and Port() tells which; tests running side by
        // side do not collide.
        EXPECT_TRUE(http_.Start("127.0.0.1", 0, error)) << error;
    }
    std::uint16_t Port() const { return http_.Port(); }
    void Stop() { http_.Stop(); }

private:
    HttpServer http_;
};

// extra has to consist of whole lines with their "\r\n", since the last "\r\n" here ends the
// headers.
std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

}  // namespace

TEST(HttpServer, PipelinedRequestsAreAllAnsweredInOrder) {
    EchoServer server;
    Client c(server.Port());
    // The body's three bytes run straight into the next request, so a miscounted length would
    // spoil /d. The last request asks for the close that is checked at the end.
    c.Send(Get("/a") + Get("/b?q=1") + "POST /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz" +
           Get("/d", "Connection: close\r\n"));
    for (const char* want : {"GET /a 0", "GET /b 0", "POST /c 3", "GET /d 0"}) {
        const Client::Response r = c.Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, want);
    }
    EXPECT_TRUE(c.ClosedByServer());
}

TEST(HttpServer, HeadGetsTheLengthWithoutTheBody) {
    EchoServer server;
    Client c(server.Port());
    c.Send("HEAD /h HTTP/1.1\r\n\r\n" + Get("/next"));
    const Client::Response head = c.Read(true);
    // "HEAD /h 0" has 9 characters, the length that the same answer would have with its body.
    EXPECT_NE(head.headers.find("Content-Length: 9\r\n"), std::string::npos) << head.headers;
    EXPECT_EQ(c.Read().body, "GET /next 0");  // nothing of the HEAD's body came in between
}

TEST(HttpServer, AnyMethodTokenReachesTheHandler) {
    EchoServer server;
    for (const std::string method : {"PUT", "PATCH", "TRACE", "FROB"}) {
        Client c(server.Port());
        c.Send(method + " /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.Read().body, method + " /x 0");
    }
}

TEST(HttpServer, RefusesMalformedAndOversizedRequestsAndCloses) {
    // These are 13 bytes (3 + 5 + 3 + 2), the same as the Content-Length sent along with them
    // below. Both framings agree on where the body ends, and the request is refused all the same.
    const std::string chunk = "3\r\nabc\r\n0\r\n\r\n";
    std::string fields;
    // With Host from Get that makes 22 fields, above the 20 of TestLimits.
    for (int i = 0; i < 21; ++i) fields += "a" + std::to_string(i) + ": b\r\n";
    // The chunk size 800 is hexadecimal, so 2048 bytes against a limit of 1024. The many small
    // fields come to 200000 * 6 bytes, 1.2 MB: the server has to answer while the client is still
    // sending, and close so that the 431 still arrives. In the last case the first answer must be
    // 413 and not a 100 that invites the body.
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"length and chunked",
         "POST /x HTTP/1.1\r\nContent-Length: 13\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
         400},
        {"chunked and length",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 13\r\n\r\n" + chunk,
         400},
        {"a coding other than chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
         400},
        {"two different lengths",
         "POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"not HTTP", "NONSENSE\r\n\r\n", 400},
        {"too many fields", Get("/x", fields), 431},
        {"headers too long", Get("/x", "a: " + std::string(5000, 'b') + "\r\n"), 431},
        {"a million small fields, sent on and on",
         Get("/x",
             [] {
                 std::string many;
                 for (int i = 0; i < 200000; ++i) many += "a: b\r\n";
                 return many;
             }()),
         431},
        {"declared body too large",
         "POST /x HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a'), 413},
        {"chunked body too large",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') +
             "\r\n0\r\n\r\n",
         413},
        {"100-continue for a body too large",
         "POST /x HTTP/1.1\r\nContent-Length: 2000\r\nExpect: 100-continue\r\n\r\n", 413},
    };
    EchoServer server;
    for (const auto& [name, request, status] : cases) {
        Client c(server.Port());
        c.Send(request);
        EXPECT_EQ(c.Read().status, status) << name;
        EXPECT_TRUE(c.ClosedByServer()) << name;
    }
}

TEST(HttpServer, AnswersContinueBeforeABodyItWillTake) {
    EchoServer server;
    Client c(server.Port());
    // Only the headers go out; the body follows once the server has said that it will take it.
    c.Send("POST /x HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.Read().status, 100);
    c.Send("abc");
    EXPECT_EQ(c.Read().body, "POST /x 3");
}

TEST(HttpServer, TheHeaderDeadlineEndsASlowClient) {
    HttpLimits limits = TestLimits();
    limits.headerDeadline = 300ms;
    EchoServer server(limits);
    Client c(server.Port());
    c.Send("GET /x HTTP/1.1\r\n");  // and never the rest
    // Status 0 means that the connection ended without an answer. The 300 ms of the deadline are
    // far below the 10 s that the client would wait.
    EXPECT_EQ(c.Read().status, 0);
    EXPECT_TRUE(c.ClosedByServer());
}

TEST(HttpServer, ANewClientTakesTheOldestWaitingOnesPlaceAtTheLimit) {
    for (const bool perAddress : {true, false}) {
        HttpLimits limits = TestLimits();
        (perAddress ? limits.maxPerAddress : limits.maxConnections) = 2;
        EchoServer server(limits);
        Client first(server.Port());
        first.Send("GET /x HTTP/1.1\r\n");  // slow
        Client second(server.Port());
        second.Send("GET /y HTTP/1.1\r\n");
        Client probe(server.Port());
        probe.Send(Get("/health"));
        EXPECT_EQ(probe.Read().body, "GET /health 0") << perAddress;
        EXPECT_TRUE(first.ClosedByServer()) << perAddress;
        // Finishes the second client's headers to show that only the oldest connection was given
        // up.
        second.Send("\r\n");
        EXPECT_EQ(second.Read().body, "GET /y 0") << perAddress;
    }
}

// A flood can hold connections in any phase: still sending its headers, a body that never
// comes, an answer held back. In each, at an address's cap and at the total, the newcomer
// gets in and the address that holds the most pays, not another client.
TEST(HttpServer, EveryPhaseOfAFloodGivesWayToANewClient) {
    const std::vector<std::pair<std::string, std::string>> phases = {
        {"headers", "GET /x HTTP/1.1\r\n"},
        {"body", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
        {"held-back answer", Get("/slow")},
    };
    for (const auto& [phase, start] : phases) {
        HttpLimits limits = TestLimits();
        // Three connections of the flood fill their address's cap, and the other client's one
        // brings the total to 4, so both limits are reached at once.
        limits.maxPerAddress = 3;
        limits.maxConnections = 4;
        EchoServer server(limits);
        std::vector<std::unique_ptr<Client>> flood;
        for (int i = 0; i < 3; ++i) {
            flood.push_back(std::make_unique<Client>(server.Port(), "127.0.0.2"));
            flood.back()->Send(start);
        }
        Client other(server.Port(), "127.0.0.3");
        other.Send(start);
        // At the flooding address's cap: one of its own gives way.
        Client again(server.Port(), "127.0.0.2");
        again.Send(Get("/again"));
        EXPECT_EQ(again.Read().body, "GET /again 0") << phase;
        int ended = 0;
        // Looks without waiting: by the time /again has its answer, exactly one place must already
        // have been given up. The flooding address is then back at 3 connections and the total at
        // 4.
        for (const auto& c : flood) ended += c->EndedAlready() ? 1 : 0;
        EXPECT_EQ(ended, 1) << phase;
        // At the total (4): the flooding address, which holds the most, gives way to a new one.
        Client probe(server.Port(), "127.0.0.4");
        probe.Send(Get("/health"));
        EXPECT_EQ(probe.Read().body, "GET /health 0") << phase;
        // The other address kept its connection.
        if (phase == "headers") other.Send("Host: x\r\n\r\n");
        if (phase == "body") other.Send("0123456789");
        const auto answer = other.Read();
        EXPECT_EQ(answer.status, 200) << phase;
    }
}

TEST(HttpServer, StopClosesAClientStillSendingItsHeaders) {
    HttpLimits limits = TestLimits();
    // An hour, so that within this test only Stop can close the slow client.
    limits.headerDeadline = std::chrono::hours(1);
    EchoServer server(limits);
    Client slow(server.Port());
    slow.Send("GET /x HTTP/1.1\r\nHost: x\r\n");
    Client idle(server.Port());
    idle.Send(Get("/keep"));
    EXPECT_EQ(idle.Read().status, 200);  // and stays open
    server.Stop();
    EXPECT_TRUE(slow.ClosedByServer());
    EXPECT_TRUE(idle.ClosedByServer());
}

namespace {

// Answers every request with an event stream that the test pushes to from its own thread.
class StreamServer {
public:
    explicit StreamServer(HttpLimits limits, std::size_t maxQueued)
        : http_(
              limits,
              [this, maxQueued](const HttpRequest&) {
                  HttpResponse out;
                  out.contentType = "text/event-stream";
                  out.stream = std::make_shared<EventStream>(maxQueued);
                  {
                      // The handler runs on one of the server's threads while the test waits in
                      // Stream().
                      std::lock_guard l(mutex_);
                      stream_ = out.stream;
                  }
                  changed_.notify_all();
                  return out;
              },
              [](int status, const std::string&) {
                  HttpResponse out;
                  out.status = status;
                  return out;
              }) {
        std::string error;
        EXPECT_TRUE(http_.Start("127.0.0.1", 0, error)) << error;
    }
    std::uint16_t Port() const { return http_.Port(); }
    std::shared_ptr<EventStream> Stream() {
        std::unique_lock l(mutex_);
        // Gives up after 10 s and then returns null, which is why the callers assert the result
        // before they use it.
        changed_.wait_for(l, 10s, [&] { return stream_ != nullptr; });
        return stream_;
    }

private:
    HttpServer http_;
    std::mutex mutex_;  // guards stream_
    std::condition_variable changed_;
    std::shared_ptr<EventStream> stream_;
};

// Pushes until the stream ends, at most for 20 s; true when it ended.
bool PushUntilEnded(EventStream& stream) {
    const std::string chunk(16 * 1024, 'x');
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        // Push tells by false that the stream has ended, so the loop needs no other signal from
        // the server.
        if (!stream.Push("line", chunk)) return true;
        std::this_thread::sleep_for(1ms);
    }
    return !stream.Open();
}

}  // namespace

TEST(HttpServer, AnEventStreamCarriesWhatOtherThreadsPush) {
    StreamServer server(TestLimits(), 64 * 1024);
    Client c(server.Port());
    c.Send(Get("/events"));
    const auto stream = server.Stream();
    ASSERT_TRUE(stream);
    std::thread pusher([&] {
        stream->Push("line", "one");
        stream->Push("row", "two\nlines");
    });
    // Both pushes are over before the client reads anything, so Push must not wait for the viewer.
    pusher.join();
    std::string received;
    // Text of several lines becomes one data line for each, and a blank line ends the event.
    const std::string want = "event: line\ndata: one\n\nevent: row\ndata: two\ndata: lines\n\n";
    // Read() takes only as much body as a Content-Length names, so the stream is read raw here, in
    // however many pieces it arrives.
    while (received.find(want) == std::string::npos) {
        char chunk[1024];
        const ssize_t n = ::recv(c.Fd(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, std::size_t(n));
    }
    EXPECT_NE(received.find("Content-Type: text/event-stream"), std::string::npos) << received;
    EXPECT_NE(received.find(want), std::string::npos) << received;
    EXPECT_TRUE(stream->Open());
}

TEST(HttpServer, AViewerThatStopsReadingIsDropped) {
    // Either way: its queue overflows, or its writes stall past the stream deadline.
    for (const bool overflow : {true, false}) {
        HttpLimits limits = TestLimits();
        limits.streamDeadline = overflow ? std::chrono::hours(1) : 300ms;
        // Each pass leaves one limit within reach. In the second the queue may grow to 2^30, while
        // at most about 20,000 pushes of 16,384 characters, some 328 million, fit into the 20 s;
        // only the stalled writes can end the stream.
        StreamServer server(limits, overflow ? 64 * 1024 : 1 << 30);
        Client c(server.Port());
        c.Send(Get("/events"));
        const auto stream = server.Stream();
        ASSERT_TRUE(stream);
        EXPECT_TRUE(PushUntilEnded(*stream)) << overflow;
        EXPECT_TRUE(c.ClosedByServer()) << overflow;
    }
}

TEST(HttpServer, AViewerThatLeavesEndsItsStream) {
    StreamServer server(TestLimits(), 64 * 1024);
    std::shared_ptr<EventStream> stream;
    {
        // The end of this block closes the socket, while the test keeps its share of the stream.
        Client c(server.Port());
        c.Send(Get("/events"));
        stream = server.Stream();
        ASSERT_TRUE(stream);
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Nothing is pushed meanwhile, so the server has to notice the close without a write that
    // fails. It does so on its own threads, hence the polling.
    while (stream->Open() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(stream->Open());
}
