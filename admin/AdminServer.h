// The admin and metrics interface over HTTP: /health, /metrics, /devices, the frame traces,
// the device commands and the web console. Requests are served on threads of its own; whatever
// touches the display models or sends to a terminal is handed to the main thread, with a bound on
// the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "admin/AdminAccess.h"
#include "admin/AdminSettings.h"
#include "admin/AuditLog.h"
#include "admin/DatabaseProbe.h"
#include "admin/HttpServer.h"
#include "admin/MainThreadCall.h"
#include "admin/ServerMetrics.h"
#include "admin/WebConsole.h"

class ServerApplication;

class AdminServer {
public:
    static constexpr std::size_t kMaxBody = 256 * 1024;
    static constexpr std::chrono::milliseconds kMainThreadBound{5000};

    // Main thread. app must outlive the interface.
    AdminServer(ServerApplication& app, AdminSettings settings);
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    // Binds the address and port (port 0 picks a free one) and starts serving. False, with
    // the reason in error, when the address cannot be bound.
    bool Start(std::string& error);
    // Closes every connection and waits for the request threads; waits for the main thread
    // end at once.
    void Stop();
    std::uint16_t Port() const { return port_; }

    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        bool challenge = false;                   // asks for a bearer token
        std::string allow;                        // the methods allowed, with 405
        std::chrono::milliseconds delay{0};       // a refused token's answer is held back
        std::chrono::milliseconds retryAfter{0};  // with 429
    };
    // One request, as the HTTP layer hands it over. Any request thread.
    HttpResponse Serve(const HttpRequest& request);

private:
    Reply Handle(const HttpRequest& request);
    Reply Health();
    Reply Devices();
    Reply DeviceCommand(const std::string& idText, const std::string& command,
                        const std::string& body, std::string& detail);
    Reply OnMainThread(const std::function<Reply()>& work);

    ServerApplication& app_;
    const AdminSettings settings_;
    AuditLog audit_;  // before access_, which writes to it
    AdminAccess access_;
    ServerMetrics metrics_;
    DatabaseProbe probe_;
    MainThreadCaller caller_;
    std::unique_ptr<WebConsole> console_;  // outlives the request threads, which use it
    std::unique_ptr<HttpServer> http_;
    std::uint16_t port_ = 0;
};
