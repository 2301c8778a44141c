/*
 * Opens a real loopback connection to a server in the same process and holds its connection thread
 * in the handlers until the destructor sets done_.
 */
#include "tests/support/ConnectedPair.h"

#include <stdexcept>

namespace testsupport {

ConnectedPair::ConnectedPair() {
    server_.OnConnect = [this](net::Context& c) {
        std::lock_guard l(m_);
        ctx_ = &c;
        cv_.notify_all();
    };
    server_.OnExecute = [this](net::Context&) {
        std::unique_lock l(m_);
        cv_.wait_for(l, std::chrono::milliseconds(50), [this] { return done_; });
    };
    // The context must outlive the test body, which uses it from the test's thread.
    server_.OnDisconnect = [this](net::Context&) {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return done_; });
    };
    // Port 0 lets the system pick a free port, read back through BoundPorts.
    server_.Bindings().push_back({"127.0.0.1", 0});
    server_.SetActive(true);
    client_ = LoopbackClient(server_.BoundPorts().at(0));
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, std::chrono::seconds(5), [this] { return ctx_ != nullptr; }))
        throw std::runtime_error("no connection");
}

ConnectedPair::~ConnectedPair() {
    {
        std::lock_guard l(m_);
        // The disconnect handler waits without a timeout, so done_ must be set before the server
        // stops.
        done_ = true;
    }
    cv_.notify_all();
    client_.Close();
    server_.SetActive(false);
}

}  // namespace testsupport
