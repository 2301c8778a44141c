// The admin and metrics interface's settings, section [Admin] of the settings file:
// Port (empty or 0: the interface is off), Address (default 127.0.0.1) and Token, the
// bearer token that every request but /health must carry (and that the web console's login
// asks for). The console's sessions end after SessionSeconds without a request or an open
// page, and SessionMaxSeconds after the login in any case; SecureCookie=1 marks the cookie
// for HTTPS only, behind a proxy that adds TLS. FrameTrace=0 switches the frame traces off;
// FrameTraceDepth is how many frames each terminal's trace keeps, and FrameTraceMemoryMB what
// all the traces may hold together. HealthDbWaitMs bounds the
// database's slowness that /health accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class IniDocument;

struct AdminSettings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: off
    std::string token;       // empty: every endpoint but /health is refused
    int sessionSeconds = 1800;
    int sessionMaxSeconds = 12 * 3600;
    bool secureCookie = false;
    int frameTraceDepth = 200;  // 0: no frame traces
    // What all the terminals' traces may hold together (MiB), shared out among them: with
    // many terminals each keeps fewer frames (at least its last few).
    int frameTraceMemoryMb = 64;
    // /health answers 503 while the 99th percentile of the database operations of the last
    // ten seconds (each from asking for its turn to its end) is longer than this (ms; 0: never
    // for that reason): a node that answers slowly leaves the balancer's rotation.
    int healthDbWaitMs = 2000;
    // Why the section could not be used as written ("" when it could); the interface is
    // then off.
    std::string problem;

    bool Enabled() const { return port != 0 && problem.empty(); }

    static AdminSettings Read(const IniDocument& ini);
};

// Compares a presented token with the configured one in time that does not depend on where
// they differ or on their lengths (both are hashed first).
bool TokenMatches(std::string_view presented, std::string_view expected);
