// The admin and metrics interface's settings, section [Admin] of the settings file:
// Port (empty or 0: the interface is off), Address (default 127.0.0.1) and Token, an
// operator's bearer token that every request but /health may carry (and that the web
// console's login takes). Section [Admin Tokens] names further tokens, one a line, stored
// as hashes: name=role,sha256:salt:hash (kvt-server --hash-token makes the value), the role
// viewer (reads) or operator (commands too). The console's sessions end after SessionSeconds
// without a request or an open page, and SessionMaxSeconds after the login in any case;
// SecureCookie=1 marks the cookie for HTTPS only, behind a proxy that adds TLS. FrameTrace=0
// switches the frame traces off; FrameTraceDepth is how many frames each terminal's trace keeps,
// and FrameTraceMemoryMB what all the traces may hold together. HealthDbWaitMs bounds the
// database's slowness that /health accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class IniDocument;

enum class AdminRole { Viewer, Operator };
const char* RoleName(AdminRole role);

// One token that the interface takes, as a hash: SHA-256 of the salt's bytes and the token.
struct AdminToken {
    std::string name;  // who presents it, as the audit lines say
    AdminRole role = AdminRole::Viewer;
    std::string saltHex, hashHex;
};

// Who a request comes from, once its token or session is known.
struct AdminIdentity {
    std::string name;
    AdminRole role = AdminRole::Viewer;
    bool MayCommand() const { return role == AdminRole::Operator; }
};

struct AdminSettings {
    // A shorter token is refused: it could be guessed.
    static constexpr std::size_t kMinTokenChars = 24;
    // The name that [Admin] Token goes by in the audit lines.
    static constexpr const char* kPlainTokenName = "admin";

    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: off
    // [Admin] Token (an operator's) and [Admin Tokens]; none: every endpoint but /health is
    // refused.
    std::vector<AdminToken> tokens;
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
    // Tokens that were refused (too short, malformed), a line each for the log; the
    // interface runs with the others.
    std::vector<std::string> warnings;

    bool Enabled() const { return port != 0 && problem.empty(); }
    bool HasTokens() const { return !tokens.empty(); }
    // The token's owner, or nothing. Every stored token is tried, whatever matches.
    std::optional<AdminIdentity> Identify(std::string_view presented) const;
    // The role that name's token has now, or nothing when no token has that name: a console
    // session made with a token that was removed or demoted since is judged by this.
    std::optional<AdminRole> RoleOf(std::string_view name) const;

    static AdminSettings Read(const IniDocument& ini);
};

// The value of a line in [Admin Tokens] for this token and role, with a fresh salt; empty when
// the token is shorter than AdminSettings::kMinTokenChars.
std::string HashedTokenValue(std::string_view token, AdminRole role);

// Compares a presented token with the configured one in time that does not depend on where
// they differ or on their lengths (both are hashed first).
bool TokenMatches(std::string_view presented, std::string_view expected);
