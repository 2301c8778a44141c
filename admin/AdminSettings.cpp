/*
 * Reads the [Admin] and [Admin Tokens] settings and matches presented tokens against them. Read
 * turns a plain token and the hashed lines alike into salted hashes, so Identify has a single kind
 * to compare. Input that cannot be used is reported in two ways: a bad number or port sets
 * problem, a bad token line only adds a warning and is left out. HashedTokenValue writes the same
 * form that ParseTokenLine takes apart, so the two must change together.
 */
#include "admin/AdminSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "admin/Secrets.h"
#include "app/IniFile.h"

namespace {
// A whole number from lo to hi; false when the text is anything else.
bool ParseNumber(const std::string& text, unsigned lo, unsigned hi, unsigned& value) {
    // The whole text must be digits: "80x", "+80" and " 80" fail. value may have been overwritten
    // even when the result is false, so callers use it only after true.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && value >= lo && value <= hi;
}
constexpr std::string_view kScheme = "sha256:";
constexpr std::size_t kSaltBytes = 16;

std::string TokenHash(std::string_view saltHex, std::string_view token) {
    // The salt goes in as its decoded bytes, not as hexadecimal text, with the token right behind
    // it. A change here would make the hashes already stored in settings files useless.
    return secrets::Sha256Hex(secrets::FromHex(saltHex) + std::string(token));
}

bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' &&
            c != '@')
            return false;
    return true;
}

std::optional<AdminRole> ParseRole(std::string_view text) {
    if (text == "viewer") return AdminRole::Viewer;
    if (text == "operator") return AdminRole::Operator;
    return std::nullopt;
}

// name=role,sha256:salt:hash; the reason it cannot be used, or "".
std::string ParseTokenLine(const std::string& name, const std::string& value, AdminToken& out) {
    if (!ValidName(name)) return "the name may hold 1 to 64 letters, digits and . _ - @ only";
    const auto comma = value.find(',');
    // Without a comma substr takes the whole value; the next check refuses that before comma + 1
    // is used.
    const auto role = ParseRole(value.substr(0, comma));
    if (comma == std::string::npos || !role)
        return "the value must start with the role, viewer or operator, and a comma";
    const std::string_view hash = std::string_view(value).substr(comma + 1);
    // The search starts behind the scheme, because "sha256:" itself ends in a colon. If the text
    // is shorter than that, find returns npos and the line is refused.
    const auto colon = hash.find(':', kScheme.size());
    if (hash.substr(0, kScheme.size()) != kScheme || colon == std::string_view::npos)
        return "after the role comes sha256:salt:hash, as kvt-server --hash-token writes it";
    out.name = name;
    out.role = *role;
    out.saltHex = std::string(hash.substr(kScheme.size(), colon - kScheme.size()));
    out.hashHex = std::string(hash.substr(colon + 1));
    // Checks the decoded lengths, 16 and 32 bytes. out is already filled by now, so the caller may
    // use it only when the returned reason is empty.
    if (secrets::FromHex(out.saltHex).size() != kSaltBytes ||
        secrets::FromHex(out.hashHex).size() != 32)
        return "the salt must be 32 and the hash 64 hexadecimal digits";
    return {};
}

// The salt is drawn anew at each reading, so the stored hash differs from run to run while the
// token stays the same.
AdminToken PlainToken(const std::string& token) {
    AdminToken t;
    t.name = AdminSettings::kPlainTokenName;
    t.role = AdminRole::Operator;
    t.saltHex = secrets::RandomHex(kSaltBytes);
    t.hashHex = TokenHash(t.saltHex, token);
    return t;
}

}  // namespace

const char* RoleName(AdminRole role) {
    return role == AdminRole::Operator ? "operator" : "viewer";
}

std::string HashedTokenValue(std::string_view token, AdminRole role) {
    // An empty result means that the token is too short; the same minimum applies to a plain token
    // in Read.
    if (token.size() < AdminSettings::kMinTokenChars) return {};
    const std::string salt = secrets::RandomHex(kSaltBytes);
    return std::string(RoleName(role)) + "," + std::string(kScheme) + salt + ":" +
           TokenHash(salt, token);
}

// The loop goes on after a match, and SameText is evaluated before !found, so the number of
// comparisons does not tell which token matched. The first match wins.
std::optional<AdminIdentity> AdminSettings::Identify(std::string_view presented) const {
    std::optional<AdminIdentity> found;
    for (const AdminToken& t : tokens)
        if (secrets::SameText(TokenHash(t.saltHex, presented), t.hashHex) && !found)
            found = AdminIdentity{t.name, t.role};
    return found;
}

std::optional<AdminRole> AdminSettings::RoleOf(std::string_view name) const {
    for (const AdminToken& t : tokens)
        if (t.name == name) return t.role;
    return std::nullopt;
}

AdminSettings AdminSettings::Read(const IniDocument& ini) {
    AdminSettings s;
    // An absent key keeps the default already in target. So does a bad one, and only the first bad
    // number is reported.
    const auto number = [&](const char* key, unsigned lo, unsigned hi, int& target) {
        const std::string text = ini.ReadString("Admin", key, "");
        unsigned value = 0;
        if (text.empty()) return;
        if (ParseNumber(text, lo, hi, value))
            target = int(value);
        else if (s.problem.empty())
            s.problem = "[Admin] " + std::string(key) + " '" + text + "' is not a number from " +
                        std::to_string(lo) + " to " + std::to_string(hi);
    };
    number("SessionSeconds", 1, 7 * 24 * 3600, s.sessionSeconds);
    number("SessionMaxSeconds", 1, 30 * 24 * 3600, s.sessionMaxSeconds);
    int secure = 0, trace = 1;
    number("SecureCookie", 0, 1, secure);
    number("FrameTrace", 0, 1, trace);
    number("FrameTraceDepth", 1, 100000, s.frameTraceDepth);
    number("FrameTraceMemoryMB", 1, 65536, s.frameTraceMemoryMb);
    number("HealthDbWaitMs", 0, 3600 * 1000, s.healthDbWaitMs);
    s.secureCookie = secure == 1;
    // Must come after FrameTraceDepth is read, or that value would switch the trace on again. The
    // key itself cannot be 0, as its range starts at 1.
    if (trace == 0) s.frameTraceDepth = 0;
    s.address = ini.ReadString("Admin", "Address", s.address);
    if (s.address.empty()) s.address = "127.0.0.1";
    const std::string token = ini.ReadString("Admin", "Token", "");
    if (token.size() >= kMinTokenChars)
        s.tokens.push_back(PlainToken(token));
    else if (!token.empty())
        s.warnings.push_back("[Admin] Token is refused: it has " + std::to_string(token.size()) +
                             " characters, at least " + std::to_string(kMinTokenChars) +
                             " are needed (make one with: openssl rand -hex 32)");
    const auto lines = ini.ReadSectionLines("Admin Tokens");
    const auto sameName = [](std::string_view a, std::string_view b) {
        // The sizes are compared first because std::equal reads as many characters from b as a
        // has.
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [name, value] = lines[i];
        if (name.empty()) {
            s.warnings.push_back("[Admin Tokens] a line with no name before '=' is refused");
            continue;
        }
        // Two lines of one name: which of them is meant cannot be known, so neither counts
        // (in any case of letters, as the settings file's names are read).
        const auto count = std::count_if(lines.begin(), lines.end(), [&](const auto& other) {
            return sameName(other.first, name);
        });
        if (count > 1) {
            // Just the first of the lines warns. With "ops", "Ops" and "ops" the count is 3 at
            // each of them, the first adds the one warning, and all three are skipped.
            const bool first = std::none_of(lines.begin(), lines.begin() + std::ptrdiff_t(i),
                                            [&](const auto& o) { return sameName(o.first, name); });
            if (first)
                s.warnings.push_back("[Admin Tokens] " + name + " is refused: the name has " +
                                     std::to_string(count) +
                                     " lines, and none of them is used until only one is left");
            continue;
        }
        AdminToken t;
        const std::string why = ParseTokenLine(name, value, t);
        if (!why.empty()) {
            s.warnings.push_back("[Admin Tokens] " + name + " is refused: " + why);
            continue;
        }
        // The plain token was added before this loop, so a line that uses its name is caught here
        // too.
        const bool taken = std::any_of(s.tokens.begin(), s.tokens.end(), [&](const AdminToken& o) {
            return sameName(o.name, t.name);
        });
        if (taken)
            s.warnings.push_back("[Admin Tokens] " + name + " is refused: the name is taken");
        else
            s.tokens.push_back(std::move(t));
    }
    const std::string port = ini.ReadString("Admin", "Port", "");
    // Without a port the default in s.port stays.
    if (port.empty()) return s;
    unsigned value = 0;
    if (!ParseNumber(port, 0, 65535, value))
        s.problem = "[Admin] Port '" + port + "' is not a port number (0 to 65535)";
    else
        s.port = std::uint16_t(value);
    return s;
}

bool TokenMatches(std::string_view presented, std::string_view expected) {
    // Without this check an empty presented token would match an empty expected one. Hashing both
    // sides gives SameText two texts of equal length, whatever was presented.
    if (expected.empty()) return false;
    return secrets::SameText(secrets::Sha256Hex(presented), secrets::Sha256Hex(expected));
}
