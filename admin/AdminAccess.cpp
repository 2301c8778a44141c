/*
 * Judges presented tokens and keeps the counts and audit lines for logins, commands and refusals.
 * A wrong token passes two brakes in turn: the back-off of its own address, held in failures_, and
 * a one-second window shared by the addresses together. Check does its judging, counting and
 * back-off bookkeeping under mutex_, and Entry, NoteFailure and Limited rely on that lock being
 * held. Lines for the log and the trail go out through Record only once the lock is released, so a
 * slow sink does not hold up other logins.
 */
#include "admin/AdminAccess.h"

#include <algorithm>
#include <utility>

namespace {
std::string Who(const AdminIdentity& who) {
    return who.name + " (" + RoleName(who.role) + ")";
}
// Rounds to the nearest tenth of a second in whole numbers: 400 ms gives 4 tenths and "0.4 s",
// 1250 ms gives 13 tenths and "1.3 s".
std::string Held(std::chrono::milliseconds ms) {
    const long long tenths = (ms.count() + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}
}  // namespace

AdminAccess::AdminAccess(const AdminSettings& settings, std::function<void(const std::string&)> log,
                         std::function<void(const std::string&)> audit)
    : settings_(settings), log_(std::move(log)), audit_(std::move(audit)) {}

void AdminAccess::Record(const std::string& line) const {
    if (log_) log_(line);
    // The trail is the admin interface's own file: its lines need no "Admin ::".
    static constexpr std::string_view kPrefix = "Admin :: ";
    if (audit_)
        audit_(std::string_view(line).starts_with(kPrefix) ? line.substr(kPrefix.size()) : line);
}

// The pointer stays valid until the entry is erased, because a std::map does not move its nodes. A
// new entry has a count of 0.
AdminAccess::Failures* AdminAccess::Entry(const std::string& peer, Clock::time_point now) {
    auto it = failures_.find(peer);
    if (it == failures_.end()) {
        // Only an address without an entry needs room, so a known one is found even when the table
        // is full.
        if (failures_.size() >= kMaxFailingAddresses) {
            const auto oldest = std::min_element(
                failures_.begin(), failures_.end(),
                [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            // If even the longest-quiet address failed within the last 15 minutes, no other entry
            // can be older, so nothing may be erased.
            if (now - oldest->second.last <= kForgetAfter) return nullptr;
            failures_.erase(oldest);
        }
        it = failures_.emplace(peer, Failures{}).first;
    }
    // Only the count starts over here; NoteFailure sets both times anew, and limited is kept for
    // the next line about the address.
    if (now - it->second.last > kForgetAfter) it->second.count = 0;
    return &it->second;
}

// The count is raised after it is read, so successive failures wait 400, 800, 1600, 3200 and 6400
// ms. The sixth would give 12800 and is cut to 8000; capping the doublings at 5 keeps the shift
// small however long the count grows.
std::chrono::milliseconds AdminAccess::NoteFailure(Failures& f, Clock::time_point now) {
    f.last = now;
    const int doublings = std::min(f.count++, 5);
    const auto delay = std::min(kMaxDelay, kFirstDelay * (1 << doublings));
    f.answeredAt = now + delay;
    return delay;
}

AdminAccess::Verdict AdminAccess::Limited(const char* channel, std::chrono::milliseconds wait) {
    ++logins_[{channel, "limited"}];
    ++refusals_["rate_limit"];
    Verdict v;
    v.outcome = Outcome::Limited;
    // The callers' durations are cut to whole milliseconds, so a remainder under 1 ms arrives as
    // 0, and AdminServer sends Retry-After only for a wait above 0.
    v.wait = std::max(wait, std::chrono::milliseconds(1));
    return v;
}

AdminAccess::Verdict AdminAccess::Check(std::string_view token, const std::string& peer,
                                        const char* channel, Clock::time_point now) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    Verdict v;
    std::string line;
    std::uint64_t limited = 0;
    {
        // One check at a time: the token is judged under the same lock that notes a failure,
        // so that parallel guesses from one address cannot all be judged before the first
        // failure is noted. Hashing the few stored tokens takes microseconds.
        std::lock_guard l(mutex_);
        const auto pending = failures_.find(peer);
        // A correct token is judged first: a guesser's back-off never locks its owner out.
        v.who = settings_.Identify(token);
        if (v.who) {
            v.outcome = Outcome::Allowed;
            ++logins_[{channel, "ok"}];
            // Success drops the address's entry, so its next wrong token starts again at the first
            // delay. The number of guesses refused meanwhile is taken out first, for the line
            // below.
            if (pending != failures_.end()) {
                limited = pending->second.limited;
                failures_.erase(pending);
            }
            // An accepted bearer token still gets a line when guesses from its address were
            // refused at once, since that number would otherwise be lost with the entry.
            if (std::string_view(channel) == "bearer" && limited == 0) return v;
            line = "Admin :: login (" + std::string(channel) + ") :: " + Who(*v.who) + " from " +
                   peer + " :: ok";
        } else {
            // The window starts with the first wrong token that comes a second or more after the
            // last start; it does not follow the clock's seconds.
            if (now - windowStart_ >= std::chrono::seconds(1)) {
                windowStart_ = now;
                windowFailures_ = 0;
                windowNoted_ = false;
            }
            // Counted before the address's own back-off is looked at, so wrong tokens refused by
            // that back-off use up the window too.
            ++windowFailures_;
            if (pending != failures_.end() && pending->second.answeredAt > now) {
                // A failure from this address is still being held back: no second guess
                // meanwhile.
                ++pending->second.limited;
                return Limited(channel,
                               duration_cast<milliseconds>(pending->second.answeredAt - now));
            }
            // The fiftieth wrong token in a window may still be judged; from the fifty-first on
            // Entry is not even called, so a flood from many addresses does not fill the table.
            Failures* f = windowFailures_ > kMaxFailuresPerSecond ? nullptr : Entry(peer, now);
            if (!f) {
                // Too many wrong tokens this second, or every slot holds a running back-off.
                v = Limited(channel, duration_cast<milliseconds>(windowStart_ +
                                                                 std::chrono::seconds(1) - now));
                // The first such refusal in a window writes the line, later ones return silently.
                // The flag is reset when a new window starts.
                if (std::exchange(windowNoted_, true)) return v;
                line = "Admin :: login (" + std::string(channel) + ") :: an unknown token from " +
                       peer + " :: refused at once (429): " +
                       (windowFailures_ > kMaxFailuresPerSecond
                            ? "more than " + std::to_string(kMaxFailuresPerSecond) +
                                  " wrong tokens in a second from all addresses"
                            : std::to_string(kMaxFailingAddresses) +
                                  " addresses are being held back") +
                       "; further ones this second are not logged";
            } else {
                v.outcome = Outcome::Refused;
                v.wait = NoteFailure(*f, now);
                // Read and set to 0 in one step, so that each refused guess is reported in one
                // line only.
                limited = std::exchange(f->limited, 0);
                ++logins_[{channel, "refused"}];
                ++refusals_["token"];
                line = "Admin :: login (" + std::string(channel) + ") :: an unknown token from " +
                       peer + " :: refused, answered after " + Held(v.wait);
            }
        }
    }
    if (limited)
        line += " (refused at once meanwhile from this address: " + std::to_string(limited) + ")";
    Record(line);
    return v;
}

void AdminAccess::Command(const AdminIdentity& who, const std::string& peer,
                          const std::string& command, const std::string& target, int status,
                          const std::string& detail) {
    {
        std::lock_guard l(mutex_);
        // The target is left out of the key, so the number of counters does not grow with the
        // devices addressed.
        ++commands_[{who.name, command, std::to_string(status)}];
        // A command's only 403 is its role's.
        if (status == 403) ++refusals_["role"];
    }
    const std::string result =
        status == 200 ? std::string("sent") : "refused (" + std::to_string(status) + ")";
    Record("Admin :: command :: " + Who(who) + " from " + peer + " :: " + command + " " + target +
           (detail.empty() ? "" : " " + detail) + " :: " + result);
}

void AdminAccess::Logout(const AdminIdentity& who, const std::string& peer) {
    Record("Admin :: logout :: " + Who(who) + " from " + peer);
}

void AdminAccess::Refusal(const std::string& who, const std::string& peer,
                          const std::string& reason, const std::string& what) {
    {
        std::lock_guard l(mutex_);
        ++refusals_[reason];
    }
    Record("Admin :: refused :: " + who + " from " + peer + " :: " + what + " :: " + reason);
}

// The copy is made before the lock is released, so the caller reads a consistent snapshot while
// counting goes on. Logins and Commands work the same way.
std::map<std::string, std::uint64_t> AdminAccess::Refusals() const {
    std::lock_guard l(mutex_);
    return refusals_;
}

std::map<std::tuple<std::string, std::string>, std::uint64_t> AdminAccess::Logins() const {
    std::lock_guard l(mutex_);
    return logins_;
}

std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> AdminAccess::Commands()
    const {
    std::lock_guard l(mutex_);
    return commands_;
}
