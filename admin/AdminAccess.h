// Who may use the admin interface, and the record of what was done with it: every presented
// token is checked here. A correct token always gets in; failures from one address are
// answered ever later and only one at a time (the rest at once with 429), and all the
// addresses together get at most kMaxFailuresPerSecond judged failures a second. Every login
// and command gets an audit line in the server log and a count for the metrics. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "admin/AdminSettings.h"

class AdminAccess {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxFailingAddresses = 4096;
    // Every wrong token is answered after this; each further failure from the same address
    // doubles it, up to kMaxDelay. An address that stays quiet for kForgetAfter starts over.
    static constexpr std::chrono::milliseconds kFirstDelay{400};
    static constexpr std::chrono::milliseconds kMaxDelay{8000};
    static constexpr std::chrono::minutes kForgetAfter{15};
    // Beyond this many wrong tokens in a second from all addresses together, further wrong
    // ones get 429 at once: many addresses cannot each have a first guess answered.
    static constexpr int kMaxFailuresPerSecond = 50;

    // settings outlives this; log takes the audit lines for the server log, audit the same
    // for the audit trail (any thread; either may be empty).
    AdminAccess(const AdminSettings& settings, std::function<void(const std::string&)> log,
                std::function<void(const std::string&)> audit = {});

    enum class Outcome { Allowed, Refused, Limited };
    struct Verdict {
        Outcome outcome = Outcome::Refused;
        std::optional<AdminIdentity> who;
        // Refused: how long the answer is held back. Limited: when to ask again.
        std::chrono::milliseconds wait{0};
    };
    // A token presented from peer, by the console's login ("console") or as a bearer token
    // ("bearer"). A bearer token that is accepted is counted but not logged: a scraper
    // presents it every few seconds.
    Verdict Check(std::string_view token, const std::string& peer, const char* channel,
                  Clock::time_point now = Clock::now());
    // A command (block, unblock, message) to target and its answer's status, for the log
    // (with detail, such as the frame's command or the reason of a refusal) and the metrics.
    void Command(const AdminIdentity& who, const std::string& peer, const std::string& command,
                 const std::string& target, int status, const std::string& detail);
    void Logout(const AdminIdentity& who, const std::string& peer);
    // A request refused for reason ("csrf": no or a wrong CSRF token, "origin": another
    // site's page) before its token or command was judged: who (a user, or "an unknown
    // visitor"), what it asked for.
    void Refusal(const std::string& who, const std::string& peer, const std::string& reason,
                 const std::string& what);

    // For the metrics: logins by channel and result; commands by user, command and status.
    std::map<std::tuple<std::string, std::string>, std::uint64_t> Logins() const;
    std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> Commands() const;
    // Refusals by reason: token, rate_limit, role, csrf, origin.
    std::map<std::string, std::uint64_t> Refusals() const;

private:
    struct Failures {
        int count = 0;
        Clock::time_point last, answeredAt;
        std::uint64_t limited = 0;  // answered at once since the last line about the address
    };
    // The slow-down for a failure from peer; caller holds mutex_.
    std::chrono::milliseconds NoteFailure(Failures& f, Clock::time_point now);
    // The address's entry, or nullptr when the table is full of addresses whose back-off still
    // runs: only a forgotten one makes room, so that no guesser's back-off is reset by
    // evicting it. Caller holds mutex_.
    Failures* Entry(const std::string& peer, Clock::time_point now);
    // A wrong token that is not judged further: 429, and wait until asking again.
    Verdict Limited(const char* channel, std::chrono::milliseconds wait);  // caller holds mutex_

    const AdminSettings& settings_;
    // Both sinks get the line.
    void Record(const std::string& line) const;

    const std::function<void(const std::string&)> log_;
    const std::function<void(const std::string&)> audit_;
    // Guards the failures, the second's window and the counts.
    mutable std::mutex mutex_;
    std::map<std::string, Failures> failures_;
    Clock::time_point windowStart_;  // the second whose wrong tokens windowFailures_ counts
    int windowFailures_ = 0;
    bool windowNoted_ = false;  // the log already says that this second's wrong tokens are limited
    std::map<std::tuple<std::string, std::string>, std::uint64_t> logins_;
    std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> commands_;
    std::map<std::string, std::uint64_t> refusals_;
};
