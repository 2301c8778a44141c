// The web console's logins: sessions named by a random cookie, each with its own CSRF token,
// ended by logout, by idleness or by age; and the slow-down of repeated failed logins from
// one address. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class ConsoleSessions {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kCookie = "kvt_session";
    static constexpr std::size_t kMaxSessions = 1000;
    static constexpr std::size_t kMaxFailingAddresses = 4096;
    // Every wrong token is answered after this; each further failure from the same address
    // doubles it, up to kMaxDelay. An address that stays quiet for kForgetAfter starts over.
    static constexpr std::chrono::milliseconds kFirstDelay{400};
    static constexpr std::chrono::milliseconds kMaxDelay{8000};
    static constexpr std::chrono::minutes kForgetAfter{15};

    ConsoleSessions(std::chrono::seconds idle, std::chrono::seconds maxAge)
        : idle_(idle), maxAge_(maxAge) {}

    struct Session {
        std::string id;
        std::string csrf;
    };
    Session Create();
    // The live session that the Cookie header names; a request renews its idle time.
    std::optional<Session> Find(std::string_view cookieHeader);
    // Renews a session that an open page still shows; false when it has ended.
    bool Touch(const std::string& id);
    void End(const std::string& id);
    // True when the Cookie header names a session, live or not (the login page then says
    // that it ended).
    static bool NamesSession(std::string_view cookieHeader);

    // A failed login from peer: how long to hold its answer back.
    std::chrono::milliseconds NoteFailure(const std::string& peer);
    void NoteSuccess(const std::string& peer);

    // A fresh random text of 2 * bytes hexadecimal digits.
    static std::string RandomHex(std::size_t bytes);
    static std::string CookieValue(std::string_view cookieHeader, std::string_view name);

private:
    struct Entry {
        std::string csrf;
        Clock::time_point created, used;
    };
    bool Live(const Entry& e, Clock::time_point now) const {
        return now - e.used < idle_ && now - e.created < maxAge_;
    }
    void Prune(Clock::time_point now);  // caller holds mutex_

    const std::chrono::seconds idle_, maxAge_;
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    // Guards the sessions and the failure counts.
    std::mutex mutex_;
    std::map<std::string, Entry> sessions_;
    std::map<std::string, Failures> failures_;
};
