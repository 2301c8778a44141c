// A server-side connection context and the loopback client at its other end. The
// connection thread stays parked, so the test drives the server side itself.
#pragma once

#include <condition_variable>
#include <mutex>

#include "net/TcpServer.h"
#include "tests/support/LoopbackClient.h"

namespace testsupport {

class ConnectedPair {
public:
    ConnectedPair();
    ~ConnectedPair();
    net::Context& Server() { return *ctx_; }
    net::IOHandler& ServerIO() { return ctx_->IO(); }
    LoopbackClient& Client() { return client_; }

private:
    net::TcpServer server_;
    std::mutex m_;
    std::condition_variable cv_;
    net::Context* ctx_ = nullptr;  // lives until the destructor releases the thread
    bool done_ = false;
    LoopbackClient client_;
};

}  // namespace testsupport
