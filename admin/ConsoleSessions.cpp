/*
 * Keeps the console's logins in two maps under one mutex, the live sessions and the ended ids,
 * while each cookie carries enough signed data to rebuild its session. Create signs a cookie; Find
 * verifies it first, then consults the maps, and rebuilds an entry that memory does not hold. That
 * is why End has to record the id, in memory and in the logout file: the signature alone would let
 * the cookie revive the session. Touch works from memory only.
 */
#include "admin/ConsoleSessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include "admin/Secrets.h"

namespace {

constexpr std::size_t kKeyBytes = 32;

// Drops the fraction, so a time read back from a cookie or the logout file can be up to a second
// earlier than the one written.
long long Seconds(ConsoleSessions::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

ConsoleSessions::Clock::time_point FromSeconds(long long s) {
    return ConsoleSessions::Clock::time_point(std::chrono::seconds(s));
}

// Accepts the text only when all of it is one number: "12" gives 12, while "", "12x" and a value
// too large for long long give nothing.
std::optional<long long> Number(std::string_view s) {
    long long v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keeps empty pieces and returns at least one. The pieces point into the caller's text, which must
// outlive them.
std::vector<std::string_view> Split(std::string_view s, char by) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(by);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

}  // namespace

ConsoleSessions::ConsoleSessions(std::chrono::seconds idle, std::chrono::seconds maxAge,
                                 std::string key, std::string logoutsPath, RoleOf roleOf)
    : idle_(idle),
      maxAge_(maxAge),
      key_(std::move(key)),
      logoutsPath_(std::move(logoutsPath)),
      roleOf_(std::move(roleOf)) {
    // Needs no lock: no other thread can hold the object yet.
    LoadLogouts();
}

std::string ConsoleSessions::LoadKey(const std::string& path, std::string& note) {
    // Every failure below ends here: the random key is stored nowhere, so cookies signed with it
    // fail Verify in the next run.
    const auto fresh = [&](const std::string& why) {
        note = "the console's session key " + path + " " + why +
               "; sessions will not outlive this run";
        return secrets::RandomHex(kKeyBytes);
    };
    // O_NOFOLLOW fails on a symbolic link with an error other than ENOENT, so a link leads to a
    // key for this run, not to a new file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        const std::string key = secrets::RandomHex(kKeyBytes);
        // O_EXCL fails if the file has appeared since the first open, so a key that another
        // process just made is not overwritten.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fresh(std::string("cannot be made: ") + std::strerror(errno));
        const std::string line = key + "\n";
        // Only a full write that reached the disk counts. A partial key left behind would be
        // refused at later starts, hence the unlink.
        const bool written =
            ::write(fd, line.data(), line.size()) == ssize_t(line.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            ::unlink(path.c_str());
            return fresh("cannot be written");
        }
        return key;
    }
    if (fd < 0) return fresh(std::string("cannot be read: ") + std::strerror(errno));
    struct stat st {};
    // Mask 077 picks the rights of group and others: mode 0640 leaves 040 and is tightened. Here
    // note is set although the stored key is still used.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0600) == 0)
            note = "the console's session key " + path +
                   " could be read by others: it is now mode 0600";
    }
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // A failed read returns -1, which becomes an empty text instead of a huge length.
    std::string key(buffer, std::size_t(std::max<ssize_t>(n, 0)));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    // Decoding only checks the key; the hexadecimal text itself is returned and keys the HMAC,
    // just as for a newly made file.
    if (secrets::FromHex(key).size() != kKeyBytes)
        return fresh("does not hold " + std::to_string(kKeyBytes * 2) + " hexadecimal digits");
    return key;
}

void ConsoleSessions::LoadLogouts() {
    if (logoutsPath_.empty()) return;
    const auto now = Clock::now();
    std::ifstream in(logoutsPath_);
    std::string line;
    while (std::getline(in, line)) {
        // Lines that are not an id and a number are skipped, as are expired ones; for a repeated
        // id the last line still valid wins.
        const auto parts = Split(line, ' ');
        const auto until = parts.size() == 2 ? Number(parts[1]) : std::nullopt;
        if (until && FromSeconds(*until) > now) ended_[std::string(parts[0])] = FromSeconds(*until);
    }
    // The file keeps only what can still matter.
    const std::string temp = logoutsPath_ + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text;
    for (const auto& [id, until] : ended_) text += id + " " + std::to_string(Seconds(until)) + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    // Replaces the list in one step and only after a full write; otherwise the old file stays and
    // can be read again.
    if (ok) ::rename(temp.c_str(), logoutsPath_.c_str());
}

// The name goes last because it alone may hold dots. The "session:" prefix keeps this HMAC
// distinct from the "csrf:" one made with the same key.
std::string ConsoleSessions::Sign(const std::string& id, const AdminIdentity& who,
                                  Clock::time_point created, Clock::time_point stamp) const {
    const std::string body = id + "." + std::to_string(Seconds(created)) + "." +
                             std::to_string(Seconds(stamp)) + "." + RoleName(who.role) + "." +
                             who.name;
    return body + "." + secrets::HmacSha256Hex(key_, "session:" + body);
}

std::optional<ConsoleSessions::Parsed> ConsoleSessions::Verify(std::string_view value) const {
    // The signature is hexadecimal, so the last dot ends the body even when the name has dots.
    const auto last = value.rfind('.');
    if (last == std::string_view::npos) return std::nullopt;
    const std::string_view body = value.substr(0, last);
    if (!secrets::SameText(secrets::HmacSha256Hex(key_, "session:" + std::string(body)),
                           value.substr(last + 1)))
        return std::nullopt;
    // id.created.stamp.role.name: the name, which may hold dots, is the rest.
    std::vector<std::string_view> parts;
    // From "ab.100.160.operator.ops.night" the loop takes four parts and leaves "ops.night" as the
    // name.
    std::string_view rest = body;
    for (int i = 0; i < 4; ++i) {
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        parts.push_back(rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    const auto created = Number(parts[1]), stamp = Number(parts[2]);
    if (!created || !stamp || rest.empty()) return std::nullopt;
    Parsed p;
    p.id = std::string(parts[0]);
    p.who.name = std::string(rest);
    p.who.role = parts[3] == "operator" ? AdminRole::Operator : AdminRole::Viewer;
    p.created = FromSeconds(*created);
    p.stamp = FromSeconds(*stamp);
    return p;
}

// Returns the first cookie of that exact name. Only the first '=' splits, so "a=b=c" gives "b=c";
// an absent cookie and an empty one look the same.
std::string ConsoleSessions::CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
    }
    return {};
}

bool ConsoleSessions::NamesSession(std::string_view cookieHeader) {
    return !CookieValue(cookieHeader, kCookie).empty();
}

void ConsoleSessions::Prune(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = Live(it->second, now) ? std::next(it) : sessions_.erase(it);
    // Callers add an entry next, so at 1000 sessions the one unused for longest goes. It is not
    // marked as ended: its cookie, while still in time, can bring it back through Find.
    while (sessions_.size() >= kMaxSessions) {
        const auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        sessions_.erase(oldest);
    }
    // Past this time the session exceeds its maximum age, so Live refuses its cookie without the
    // record.
    std::erase_if(ended_, [now](const auto& e) { return e.second <= now; });
}

ConsoleSessions::Session ConsoleSessions::Create(const AdminIdentity& who) {
    const auto now = Clock::now();
    Session s{secrets::RandomHex(32), {}, who, {}};
    // Derived from the id, so that Find can compute the same token for a rebuilt session.
    s.csrf = secrets::HmacSha256Hex(key_, "csrf:" + s.id);
    s.cookie = Sign(s.id, who, now, now);
    std::lock_guard l(mutex_);
    Prune(now);
    sessions_[s.id] = Entry{s.csrf, who, now, now};
    return s;
}

std::optional<ConsoleSessions::Session> ConsoleSessions::Find(std::string_view cookieHeader) {
    const std::string value = CookieValue(cookieHeader, kCookie);
    if (value.empty()) return std::nullopt;
    const auto parsed = Verify(value);
    if (!parsed) return std::nullopt;
    const auto now = Clock::now();
    std::lock_guard l(mutex_);
    // Must precede the rebuild below, since a logged-out cookie still carries a valid signature.
    if (ended_.count(parsed->id)) return std::nullopt;
    auto it = sessions_.find(parsed->id);
    if (it == sessions_.end()) {
        // Signed by us, and not known: made before a restart. Its idle time counts from the
        // cookie's last renewal.
        Entry e{secrets::HmacSha256Hex(key_, "csrf:" + parsed->id), parsed->who, parsed->created,
                parsed->stamp};
        // A stamp far in the future would make the idle time negative, and Live would accept it
        // until the clock caught up; 60 seconds of difference are tolerated.
        if (!Live(e, now) || parsed->stamp > now + kRenewAfter) return std::nullopt;
        Prune(now);
        it = sessions_.emplace(parsed->id, std::move(e)).first;
    }
    if (!Live(it->second, now)) {
        sessions_.erase(it);
        return std::nullopt;
    }
    // The token decides, not the cookie: a removed token's sessions end, a demoted one's
    // continue with the new role (and a cookie that names it).
    bool changed = false;
    if (roleOf_) {
        // Called with mutex_ held, so roleOf_ must not call back into Find, Touch, Create or End.
        const auto role = roleOf_(it->second.who.name);
        if (!role) {
            sessions_.erase(it);
            return std::nullopt;
        }
        // Compared with the cookie's role, not the entry's, so a client is sent new cookies until
        // it presents one with the current role.
        changed = *role != parsed->who.role;
        it->second.who.role = *role;
    }
    it->second.used = now;
    Session s{parsed->id, it->second.csrf, it->second.who, {}};
    // Only the stamp moves; created stays, so renewal never extends the maximum age. A stamp 59
    // seconds old is kept, one of 60 is renewed.
    if (changed || now - parsed->stamp >= kRenewAfter)
        s.cookie = Sign(s.id, s.who, it->second.created, now);
    return s;
}

// Neither rebuilds a session nor asks roleOf_: an id that memory does not hold gives false. The
// cookie's stamp stays as it was.
bool ConsoleSessions::Touch(const std::string& id) {
    const auto now = Clock::now();
    std::lock_guard l(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    if (!Live(it->second, now)) {
        sessions_.erase(it);
        return false;
    }
    it->second.used = now;
    return true;
}

void ConsoleSessions::End(const std::string& id) {
    std::lock_guard l(mutex_);
    const auto it = sessions_.find(id);
    // Without an entry the creation time is unknown; a full maxAge_ from now covers any cookie
    // made until now.
    const auto until =
        it != sessions_.end() ? it->second.created + maxAge_ : Clock::now() + maxAge_;
    if (it != sessions_.end()) sessions_.erase(it);
    ended_[id] = until;
    if (logoutsPath_.empty()) return;
    const int fd = ::open(logoutsPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The logout then holds in memory only, for this run.
    if (fd < 0) return;
    const std::string line = id + " " + std::to_string(Seconds(until)) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}
