#include "admin/ConsoleSessions.h"

#include <algorithm>
#include <random>

std::string ConsoleSessions::RandomHex(std::size_t bytes) {
    // std::random_device reads the kernel's random source on Linux; a fresh one each time
    // keeps no state to guard.
    std::random_device random;
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; i += 4) {
        const unsigned value = random();
        for (std::size_t b = 0; b < 4 && i + b < bytes; ++b) {
            const unsigned byte = (value >> (8 * b)) & 0xFF;
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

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
    while (sessions_.size() >= kMaxSessions) {
        const auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        sessions_.erase(oldest);
    }
}

ConsoleSessions::Session ConsoleSessions::Create() {
    Session s{RandomHex(32), RandomHex(32)};
    const auto now = Clock::now();
    std::lock_guard l(mutex_);
    Prune(now);
    sessions_[s.id] = Entry{s.csrf, now, now};
    return s;
}

std::optional<ConsoleSessions::Session> ConsoleSessions::Find(std::string_view cookieHeader) {
    const std::string id = CookieValue(cookieHeader, kCookie);
    if (id.empty()) return std::nullopt;
    const auto now = Clock::now();
    std::lock_guard l(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    if (!Live(it->second, now)) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.used = now;
    return Session{id, it->second.csrf};
}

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
    sessions_.erase(id);
}

std::chrono::milliseconds ConsoleSessions::NoteFailure(const std::string& peer) {
    const auto now = Clock::now();
    std::lock_guard l(mutex_);
    auto it = failures_.find(peer);
    if (it == failures_.end()) {
        if (failures_.size() >= kMaxFailingAddresses) {
            const auto oldest = std::min_element(
                failures_.begin(), failures_.end(),
                [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            failures_.erase(oldest);
        }
        it = failures_.emplace(peer, Failures{}).first;
    }
    Failures& f = it->second;
    if (now - f.last > kForgetAfter) f.count = 0;
    f.last = now;
    const int doublings = std::min(f.count++, 5);
    return std::min(kMaxDelay, kFirstDelay * (1 << doublings));
}

void ConsoleSessions::NoteSuccess(const std::string& peer) {
    std::lock_guard l(mutex_);
    failures_.erase(peer);
}
