// The admin and metrics interface's settings, section [Admin] of the settings file:
// Port (empty or 0: the interface is off), Address (default 127.0.0.1) and Token, the
// bearer token that every request but /health must carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class IniDocument;

struct AdminSettings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: off
    std::string token;       // empty: every endpoint but /health is refused
    // Why the section could not be used as written ("" when it could); the interface is
    // then off.
    std::string problem;

    bool Enabled() const { return port != 0 && problem.empty(); }

    static AdminSettings Read(const IniDocument& ini);
};

// Compares a presented token with the configured one in time that does not depend on where
// they differ or on their lengths (both are hashed first).
bool TokenMatches(std::string_view presented, std::string_view expected);
