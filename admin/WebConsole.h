// The web console: the login, the pages and their assets (all built into the program), and
// the event streams, under /console. The device commands and the JSON it reads are the admin
// interface's own endpoints, which take its session as well as the bearer token.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "admin/AdminAccess.h"
#include "admin/AdminSettings.h"
#include "admin/AuditLog.h"
#include "admin/ConsoleHub.h"
#include "admin/ConsoleSessions.h"
#include "admin/HttpServer.h"

class ServerApplication;

class WebConsole {
public:
    // Runs work on the main thread within the admin interface's bound; false when it could
    // not (the answer for that case is in the reply).
    using OnMainThread =
        std::function<bool(const std::function<void()>& work, HttpResponse& failed)>;

    // Main thread. app, settings and access outlive the console. sessionKey signs the
    // sessions' cookies; logoutsPath keeps the ended ones across a restart.
    WebConsole(ServerApplication& app, const AdminSettings& settings, AdminAccess& access,
               OnMainThread onMainThread, std::string sessionKey, std::string logoutsPath);

    static bool Owns(const std::string& path) { return path.rfind("/console", 0) == 0; }
    // A request under /console. Any request thread.
    HttpResponse Handle(const HttpRequest& request);

    enum class Access { None, Allowed, MissingCsrf, ForeignOrigin };
    struct SessionCheck {
        Access access = Access::None;
        AdminIdentity who;
    };
    // Whether a request to the admin API carries a live session, and for a method that
    // changes something, its CSRF token from the same origin.
    SessionCheck SessionAccess(const HttpRequest& request);

    // Headers that every answer of the admin interface carries.
    static void AddSecurityHeaders(HttpResponse& out);
    // The console's device list as JSON: captions, bands, rows and the unrecognised
    // connections (any request thread).
    HttpResponse DeviceList();
    // A device's frame trace as JSON.
    HttpResponse Trace(std::uint16_t device) const;

    ConsoleHub& Hub() { return *hub_; }
    // The audit trail that /console/api/audit reads (set before serving; may stay null).
    const AuditLog* Audit = nullptr;

private:
    HttpResponse Login(const HttpRequest& request);
    // A request of a live session.
    HttpResponse Serve(const HttpRequest& request, const std::string& path,
                       const ConsoleSessions::Session& session);
    void SetCookie(HttpResponse& out, const std::string& value) const;
    HttpResponse Logout(const HttpRequest& request);
    HttpResponse Page(const std::string& kind, const std::string& device,
                      const ConsoleSessions::Session& session) const;
    HttpResponse LoginPage(int status, const std::string& message,
                           const std::string& next = {}) const;
    HttpResponse Events(ConsoleHub::Page page, std::uint16_t device,
                        const ConsoleSessions::Session& session);
    bool SameOrigin(const HttpRequest& request) const;

    ServerApplication& app_;
    const AdminSettings& settings_;
    AdminAccess& access_;
    const OnMainThread onMainThread_;
    ConsoleSessions sessions_;
    std::unique_ptr<ConsoleHub> hub_;
};

// Parses a device identifier of the paths (0 to 65535, digits only).
std::optional<std::uint16_t> ParseDeviceId(const std::string& text);
// The value of one field of an application/x-www-form-urlencoded body or query, decoded.
std::string FormField(const std::string& body, const std::string& name);
// Where a login may send its visitor on: one of the console's own pages, or the device list.
std::string ConsolePageOrDefault(const std::string& path);
