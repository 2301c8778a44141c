// The web console's logins: sessions whose cookie is signed with a key kept in the server's
// folder, so that they outlive a restart; each with its own CSRF token (derived from the
// key), ended by logout, by idleness or by age. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admin/AdminSettings.h"

class ConsoleSessions {
public:
    // Wall-clock time: a cookie's times are read again by the next run of the program.
    using Clock = std::chrono::system_clock;
    static constexpr const char* kCookie = "kvt_session";
    static constexpr std::size_t kMaxSessions = 1000;
    // A cookie older than this is issued afresh with the next answer, so that the idle time
    // that a restarted program reads from it is never much older than the last request.
    static constexpr std::chrono::seconds kRenewAfter{60};

    // The role that a user's token has now, or nothing when the user has no token.
    using RoleOf = std::function<std::optional<AdminRole>(const std::string& name)>;

    // key: the secret that signs the cookies. logoutsPath: where ended sessions are kept
    // until they would have expired, so that a restart does not bring one back ("": only
    // in memory). roleOf judges every request's session by the tokens as they are now, not
    // as the cookie remembers them (none: the cookie's role holds).
    ConsoleSessions(std::chrono::seconds idle, std::chrono::seconds maxAge, std::string key,
                    std::string logoutsPath = {}, RoleOf roleOf = {});

    struct Session {
        std::string id;
        std::string csrf;
        AdminIdentity who;
        std::string cookie;  // the cookie's value; empty when the one presented is still fresh
    };
    Session Create(const AdminIdentity& who);
    // The live session that the Cookie header names, with its user's role as the tokens give
    // it now (none when the user's token is gone); a request renews its idle time.
    std::optional<Session> Find(std::string_view cookieHeader);
    // Renews a session that an open page still shows; false when it has ended.
    bool Touch(const std::string& id);
    void End(const std::string& id);
    // True when the Cookie header names a session, live or not (the login page then says
    // that it ended).
    static bool NamesSession(std::string_view cookieHeader);
    static std::string CookieValue(std::string_view cookieHeader, std::string_view name);

    // The key in file path (made with mode 0600 when absent; a key file that others may read
    // is made private first). A key that cannot be kept is made for this run only; note then
    // says why, for the log.
    static std::string LoadKey(const std::string& path, std::string& note);

private:
    struct Entry {
        std::string csrf;
        AdminIdentity who;
        Clock::time_point created, used;
    };
    struct Parsed {
        std::string id;
        AdminIdentity who;
        Clock::time_point created, stamp;
    };
    bool Live(const Entry& e, Clock::time_point now) const {
        return now - e.used < idle_ && now - e.created < maxAge_;
    }
    std::optional<Parsed> Verify(std::string_view value) const;
    std::string Sign(const std::string& id, const AdminIdentity& who, Clock::time_point created,
                     Clock::time_point stamp) const;
    void Prune(Clock::time_point now);  // caller holds mutex_
    void LoadLogouts();

    const std::chrono::seconds idle_, maxAge_;
    const std::string key_;
    const std::string logoutsPath_;
    const RoleOf roleOf_;
    // Guards the sessions and the ended ones.
    std::mutex mutex_;
    std::map<std::string, Entry> sessions_;
    std::map<std::string, Clock::time_point> ended_;  // id, until when it could have lived
};
