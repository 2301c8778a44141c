// Who may use the admin interface: tokens and their roles from the settings file, the
// console's signed sessions across a restart, and the slow-down and audit of failures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "admin/AdminAccess.h"
#include "admin/ConsoleSessions.h"
#include "admin/Secrets.h"
#include "admin/WebConsole.h"
#include "app/IniFile.h"
#include "tests/support/ScratchFolder.h"

using namespace std::chrono_literals;

namespace {
// Sixty-four hex digits stand for 32 bytes, the size that TheKeyFileIsMadePrivateAndKept expects
// of a loaded key. Signed gets this same constant, so its hand-made cookies verify in the sessions
// built on it.
const std::string kKey(64, 'a');
const AdminIdentity kJana{"jana.novak", AdminRole::Operator};
// Longer than the 24 characters a token needs at least. Tests make further valid tokens by
// appending to it, and a refused one from its first 23 characters.
const std::string kLong = "0123456789abcdef0123456789abcdef";  // 32 characters

// Puts the session between two other cookies, so Find has to pick out its own name and stop at the
// semicolon.
std::string Cookie(const std::string& value) {
    return "x=1; kvt_session=" + value + "; y=2";
}
// Whole seconds since the epoch of the sessions' own clock, the unit of both times in a signed
// cookie.
long long Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               ConsoleSessions::Clock::now().time_since_epoch())
        .count();
}
// A cookie as the program signs it, made by hand to give it other times.
std::string Signed(const std::string& key, long long created, long long stamp,
                   const std::string& role = "operator", const std::string& name = "jana") {
    // The fields are id, time of creation, time of the last renewal, role and name, joined by
    // dots. The name comes last and may hold a dot itself, as in jana.novak.
    const std::string body =
        "ab12." + std::to_string(created) + "." + std::to_string(stamp) + "." + role + "." + name;
    // The signature covers "session:" and the body, but the cookie carries the body alone. Without
    // that prefix here every hand-made cookie would fail on its signature, and the cases meant to
    // fail on their times would prove nothing.
    return body + "." + secrets::HmacSha256Hex(key, "session:" + body);
}
}  // namespace

TEST(ConsoleSessions, ASignedCookieNamesItsSessionUntilItEnds) {
    // The first limit is how long a session may stay idle, the second how long it may last in all.
    ConsoleSessions sessions(1h, 2h, kKey);
    const auto a = sessions.Create(kJana);
    const auto b = sessions.Create({"petr", AdminRole::Viewer});
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.size(), 64u);
    const auto found = sessions.Find(Cookie(a.cookie));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->csrf, a.csrf);
    EXPECT_EQ(found->who.name, "jana.novak");
    EXPECT_EQ(found->who.role, AdminRole::Operator);
    EXPECT_TRUE(found->cookie.empty()) << "a fresh cookie is not issued again";
    // Any change to what the cookie says breaks its signature.
    // The last digit must become another one: a fixed digit is the same one time in 16.
    std::string lastDigitChanged = a.cookie;
    lastDigitChanged.back() = lastDigitChanged.back() == '0' ? '1' : '0';
    std::string viewerMadeOperator = b.cookie;
    // ".viewer." is 8 characters long with its dots, so only the role is exchanged; the old
    // signature stays and no longer fits.
    viewerMadeOperator.replace(viewerMadeOperator.find(".viewer."), 8, ".operator.");
    // In order: a signature one digit too long, one with a wrong digit, a raised role, the bare id
    // with no signature, and text with no fields at all.
    for (const std::string& forged :
         {a.cookie + "0", lastDigitChanged, viewerMadeOperator, a.id, std::string("kvt")})
        EXPECT_FALSE(sessions.Find(Cookie(forged))) << forged;
    // The value is valid, but it stands under another cookie's name.
    EXPECT_FALSE(sessions.Find("other_session=" + a.cookie));
    // End takes the id, not the cookie. The cookie's signature is still right afterwards, so Find
    // must also check whether the session was ended; b, which was not, can still be touched.
    sessions.End(a.id);
    EXPECT_FALSE(sessions.Find(Cookie(a.cookie)));
    EXPECT_TRUE(sessions.Touch(b.id));
    EXPECT_TRUE(ConsoleSessions::NamesSession("kvt_session=" + a.cookie));
}

// What a restarted program (a new ConsoleSessions on the same key) makes of a cookie.
TEST(ConsoleSessions, ACookieOutlivesARestartWithinItsLimits) {
    testsupport::ScratchFolder folder;
    const std::string logouts = (folder / "logouts.txt").string();
    const long long now = Now();
    struct Case {
        const char* what;
        std::string cookie;
        bool live;
    };
    // Each refused row breaks one rule only. The limits are 30 min idle and 12 h in all: 31 * 60 =
    // 1860 s is past the 1800 s allowed, while the 13 h old cookie was renewed a minute ago, so
    // only its age can refuse it.
    const std::vector<Case> cases = {
        {"renewed a minute ago", Signed(kKey, now - 3600, now - 60), true},
        {"idle longer than 30 min", Signed(kKey, now - 3600, now - 31 * 60), false},
        {"older than 12 h", Signed(kKey, now - 13 * 3600, now - 60), false},
        {"renewed in the future", Signed(kKey, now - 60, now + 3600), false},
        {"signed with another key", Signed(std::string(64, 'b'), now - 60, now - 60), false},
    };
    for (const Case& c : cases) {
        // A new object for each case has no memory of the session and must judge it by the cookie,
        // the key and the logouts file.
        ConsoleSessions restarted(30min, 12h, kKey, logouts);
        const auto found = restarted.Find(Cookie(c.cookie));
        EXPECT_EQ(bool(found), c.live) << c.what;
        if (found) {
            // A cookie in the result is a replacement to send with the answer. One last renewed a
            // minute ago gets it; one just created, as in the test above, does not.
            EXPECT_FALSE(found->cookie.empty()) << c.what << ": renewed with the answer";
        }
    }
    // Logged out before the restart: still ended after it, and the CSRF token survives.
    std::string cookie, csrf;
    {
        ConsoleSessions before(30min, 12h, kKey, logouts);
        const auto s = before.Create(kJana);
        const auto other = before.Create(kJana);
        before.End(s.id);
        cookie = s.cookie;
        csrf = other.csrf;
        // The first object is still alive here, so the logout must have reached the file within
        // End itself; a write left to the destructor would come too late.
        ConsoleSessions after(30min, 12h, kKey, logouts);
        EXPECT_FALSE(after.Find(Cookie(cookie)));
        const auto kept = after.Find(Cookie(other.cookie));
        ASSERT_TRUE(kept);
        // The second object took no part in Create, so an equal token shows that it is not a
        // random value held only in the first one's memory. A page loaded before a restart can
        // still send its commands.
        EXPECT_EQ(kept->csrf, csrf);
    }
    struct stat st {};
    ASSERT_EQ(::stat(logouts.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConsoleSessions, TheKeyFileIsMadePrivateAndKept) {
    testsupport::ScratchFolder folder;
    const std::string path = (folder / "console-session.key").string();
    std::string note;
    // The file does not exist yet, so this call makes it. The note stays empty when there is
    // nothing to tell the operator.
    const std::string key = ConsoleSessions::LoadKey(path, note);
    EXPECT_EQ(note, "");
    EXPECT_EQ(secrets::FromHex(key).size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second load must return the same key, or every restart would void all cookies.
    EXPECT_EQ(ConsoleSessions::LoadKey(path, note), key);
    ::chmod(path.c_str(), 0644);
    // A mode that is too open does not cost the key: it is kept, the mode is set back to 0600 and
    // the note says so.
    EXPECT_EQ(ConsoleSessions::LoadKey(path, note), key);
    EXPECT_NE(note.find("now mode 0600"), std::string::npos) << note;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ofstream(path, std::ios::trunc) << "not a key\n";
    note.clear();
    // Content that is no key still yields a usable one, so the console can run. Cookies signed
    // with it do not verify after a restart, which is what the note warns of.
    const std::string fresh = ConsoleSessions::LoadKey(path, note);
    EXPECT_EQ(secrets::FromHex(fresh).size(), 32u);
    EXPECT_NE(note.find("will not outlive this run"), std::string::npos) << note;
}

TEST(AdminSettings, TokensAndRolesFromTheSettingsFile) {
    const std::string viewer = HashedTokenValue(kLong, AdminRole::Viewer);
    const std::string op = HashedTokenValue(kLong + "x", AdminRole::Operator);
    ASSERT_EQ(viewer.rfind("viewer,sha256:", 0), 0u) << viewer;
    // One character under the minimum of 24 gives an empty string instead of a hash.
    EXPECT_EQ(HashedTokenValue(kLong.substr(0, 23), AdminRole::Viewer), "");
    // Three tokens are good: the plain one, petr's and jana.novak's. Five lines are refused: one
    // without a hash, one with a malformed digest, one with the unknown role admin, one with md5,
    // and one named admin, which the plain token already answers to. "viewer," and "sha256:" have
    // 7 characters each, so substr(7) leaves the hash with its scheme and substr(14) the digest
    // alone.
    const IniDocument ini("[Admin]\nPort=1\nToken=" + kLong +
                          "plain\n[Admin Tokens]\npetr=" + viewer + "\njana.novak=" + op +
                          "\nshort=viewer\n"
                          "bad role=viewer,sha256:00:00\n"
                          "eva=admin," +
                          viewer.substr(7) + "\nadam=viewer,md5:" + viewer.substr(14) +
                          "\nadmin=" + op + "\n");
    const AdminSettings s = AdminSettings::Read(ini);
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.warnings.size(), 5u);
    for (const auto& w : s.warnings) EXPECT_NE(w.find("is refused"), std::string::npos) << w;
    const std::vector<std::tuple<std::string, std::string, AdminRole>> who = {
        {kLong, "petr", AdminRole::Viewer},
        {kLong + "x", "jana.novak", AdminRole::Operator},
        {kLong + "plain", "admin", AdminRole::Operator},
    };
    // Identify takes the token in clear, although the named lines hold only hashes. The plain
    // token of [Admin] counts as an operator called admin.
    for (const auto& [token, name, role] : who) {
        const auto id = s.Identify(token);
        ASSERT_TRUE(id) << name;
        EXPECT_EQ(id->name, name);
        EXPECT_EQ(id->role, role);
    }
    EXPECT_FALSE(s.Identify(kLong + "y"));
    EXPECT_FALSE(s.Identify(""));
    // A token of 9 characters is dropped, not accepted with a warning, so no token is left at all.
    const AdminSettings shortOnly = AdminSettings::Read(IniDocument("[Admin]\nToken=tajne-123\n"));
    EXPECT_FALSE(shortOnly.HasTokens());
    ASSERT_EQ(shortOnly.warnings.size(), 1u);
    EXPECT_NE(shortOnly.warnings[0].find("at least 24"), std::string::npos);
}

TEST(AdminAccess, FailuresAreHeldBackOneAtATimeAndLogged) {
    const AdminSettings settings =
        AdminSettings::Read(IniDocument("[Admin]\nToken=" + kLong + "\n"));
    std::vector<std::string> lines;
    AdminAccess access(settings, [&](const std::string& l) { lines.push_back(l); });
    // The time is passed to each call, so the test moves through the waits without sleeping.
    auto t = AdminAccess::Clock::now();
    std::vector<long> delays;
    for (int i = 0; i < 7; ++i) {
        const auto v = access.Check("wrong", "10.0.0.1", "console", t);
        EXPECT_EQ(v.outcome, AdminAccess::Outcome::Refused);
        delays.push_back(long(v.wait.count()));
        // While it is held back, the same address is refused at once.
        const auto limited = access.Check("wrong", "10.0.0.1", "console", t + v.wait / 2);
        EXPECT_EQ(limited.outcome, AdminAccess::Outcome::Limited);
        // The answer gives the rest of the wait: halfway through 400 ms it is 200 ms. A check
        // refused this way does not lengthen the back-off, or the next delay would not be exactly
        // double.
        EXPECT_EQ(limited.wait, v.wait - v.wait / 2);
        // Steps to the very end of the wait, where the address is judged again.
        t += v.wait;
    }
    // The wait doubles from 400 ms; after 6400 it would be 12800, so the cap of 8000 holds from
    // the sixth failure on.
    EXPECT_EQ(delays, (std::vector<long>{400, 800, 1600, 3200, 6400, 8000, 8000}));
    EXPECT_EQ(access.Check("wrong", "10.0.0.2", "bearer", t).wait, 400ms);  // another address
    // A login that succeeds clears the address's back-off, so the wrong token after it waits 400
    // ms again and not 8000.
    const auto ok = access.Check(kLong, "10.0.0.1", "console", t);
    ASSERT_EQ(ok.outcome, AdminAccess::Outcome::Allowed);
    EXPECT_EQ(ok.who->name, "admin");
    EXPECT_EQ(access.Check("wrong", "10.0.0.1", "console", t).wait, 400ms);
    EXPECT_EQ(access.Check(kLong, "10.0.0.3", "bearer", t).outcome, AdminAccess::Outcome::Allowed);
    access.Command(kJana, "10.0.0.3", "block", "3", 200, "");
    access.Command({"petr", AdminRole::Viewer}, "10.0.0.4", "message", "3", 403, "(viewer)");
    // A line for every failure, the console's login and each command; none for a bearer
    // token that is accepted.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0],
              "Admin :: login (console) :: an unknown token from 10.0.0.1 :: refused, answered "
              "after 0.4 s");
    // Attempts refused at once are counted and told in the address's next line. The one made
    // during the first wait therefore shows up here and not in lines[0].
    EXPECT_EQ(lines[1],
              "Admin :: login (console) :: an unknown token from 10.0.0.1 :: refused, answered "
              "after 0.8 s (refused at once meanwhile from this address: 1)");
    EXPECT_EQ(lines[8],
              "Admin :: login (console) :: admin (operator) from 10.0.0.1 :: ok (refused at once "
              "meanwhile from this address: 1)");
    EXPECT_EQ(lines[10],
              "Admin :: command :: jana.novak (operator) from 10.0.0.3 :: block 3 :: sent");
    EXPECT_EQ(
        lines[11],
        "Admin :: command :: petr (viewer) from 10.0.0.4 :: message 3 (viewer) :: refused (403)");
    const auto logins = access.Logins();
    EXPECT_EQ(logins.at({"console", "refused"}), 8u);
    EXPECT_EQ(logins.at({"console", "limited"}), 7u);
    EXPECT_EQ(logins.at({"bearer", "ok"}), 1u);
    EXPECT_EQ(access.Commands().at({"petr", "message", "403"}), 1u);
}

TEST(ConsoleRequests, FormFieldsDeviceIdentifiersAndWhereALoginLeads) {
    // "%2B" is a plus sign while a bare "+" is a space, and an escape that is not hex stays as it
    // was written. "tokenx" must not pass for "token". A missing field and an empty one both give
    // an empty string, so callers can't tell them apart.
    const std::vector<std::tuple<std::string, std::string, std::string>> fields = {
        {"token=abc", "token", "abc"},
        {"a=1&token=x%2By+z%26", "token", "x+y z&"},
        {"token=%C5%BE%zz", "token", "ž%zz"},
        {"tokenx=1&token=", "token", ""},
        {"other=1", "token", ""},
    };
    for (const auto& [body, name, want] : fields) EXPECT_EQ(FormField(body, name), want) << body;
    EXPECT_EQ(ParseDeviceId("65535"), std::uint16_t(65535));
    // 65536 is one too many and must be refused, not wrapped round to device 0.
    for (const std::string bad : {"", "65536", "-1", "3a", " 3"})
        EXPECT_FALSE(ParseDeviceId(bad)) << bad;
    // Anything but one of the console's own pages leads to the device list. A browser reads a path
    // that starts with two slashes as another host, and 99999 is no device identifier, since they
    // end at 65535.
    const std::vector<std::pair<std::string, std::string>> next = {
        {"/console/device/3", "/console/device/3"},
        {"/console/server", "/console/server"},
        {"", "/console/"},
        {"//evil.example/", "/console/"},
        {"https://evil.example/console/server", "/console/"},
        {"/console/device/3/../../x", "/console/"},
        {"/console/device/99999", "/console/"},
    };
    for (const auto& [asked, want] : next) EXPECT_EQ(ConsolePageOrDefault(asked), want) << asked;
}

TEST(AdminAccess, ACorrectTokenGetsInWhileAWrongOneFromItsAddressIsHeldBack) {
    const AdminSettings settings =
        AdminSettings::Read(IniDocument("[Admin]\nToken=" + kLong + "\n"));
    // The log callback may be left empty.
    AdminAccess access(settings, {});
    const auto t = AdminAccess::Clock::now();
    const auto wrong = access.Check("wrong", "10.0.0.1", "console", t);
    ASSERT_EQ(wrong.outcome, AdminAccess::Outcome::Refused);
    EXPECT_EQ(access.Check("wrong", "10.0.0.1", "console", t + 1ms).outcome,
              AdminAccess::Outcome::Limited);
    // Both checks fall 2 ms after the failure, within its wait of 400 ms. Wrong tokens from a
    // shared address must not lock out someone there who has the right one.
    for (const char* channel : {"console", "bearer"})
        EXPECT_EQ(access.Check(kLong, "10.0.0.1", channel, t + 2ms).outcome,
                  AdminAccess::Outcome::Allowed)
            << channel;
}

// A guesser from many addresses: the table of failures is bounded, but an address in it
// keeps its back-off however many others arrive, and all of them together get only so many
// judged failures a second.
TEST(AdminAccess, BackOffSurvivesAFullTableAndFailuresAreBoundedPerSecond) {
    const AdminSettings settings =
        AdminSettings::Read(IniDocument("[Admin]\nToken=" + kLong + "\n"));
    std::vector<std::string> lines;
    AdminAccess access(settings, [&](const std::string& l) { lines.push_back(l); });
    auto t = AdminAccess::Clock::now();
    // Captures t by reference, so each step of the time below applies to later calls.
    const auto failAt = [&](const std::string& peer) {
        return access.Check("wrong", peer, "bearer", t);
    };
    // The guesser's address reaches 1.6 s.
    for (const long ms : {400, 800, 1600}) {
        EXPECT_EQ(failAt("10.9.9.9").wait.count(), ms);
        t += std::chrono::milliseconds(ms);
    }
    // As many other addresses as the table holds, within the per-second bound each second.
    int refused = 0, limited = 0;
    // The time moves on a second before each batch, so the bound per second is never what refuses
    // an address here; only the full table is. The number is spread over two parts of the address:
    // 300 becomes 10.1.1.44.
    for (std::size_t i = 0; i < AdminAccess::kMaxFailingAddresses + 10; ++i) {
        if (i % AdminAccess::kMaxFailuresPerSecond == 0) t += 1s;
        const auto v = failAt("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        (v.outcome == AdminAccess::Outcome::Refused ? refused : limited)++;
    }
    EXPECT_EQ(refused, int(AdminAccess::kMaxFailingAddresses) - 1);
    EXPECT_EQ(limited, 11);
    t += 1s;
    EXPECT_EQ(failAt("10.9.9.9").wait, 3200ms) << "the back-off was not reset by the others";
    t += 1s;
    // Within one second, the bound: further wrong tokens get 429 at once, with one line.
    const std::size_t before = lines.size();
    t += AdminAccess::kForgetAfter + 1s;  // every address forgotten: room for all
    std::vector<AdminAccess::Outcome> outcomes;
    // Every attempt has its own address and the same time, so no address's back-off plays a part,
    // only the bound shared by all.
    for (int i = 0; i < AdminAccess::kMaxFailuresPerSecond + 5; ++i)
        outcomes.push_back(failAt("10.2.0." + std::to_string(i)).outcome);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), AdminAccess::Outcome::Refused),
              AdminAccess::kMaxFailuresPerSecond);
    EXPECT_EQ(outcomes.back(), AdminAccess::Outcome::Limited);
    // One line for each judged failure, and a single one for the five beyond the bound, so a flood
    // cannot fill the log.
    EXPECT_EQ(lines.size(), before + std::size_t(AdminAccess::kMaxFailuresPerSecond) + 1);
    EXPECT_NE(lines.back().find("wrong tokens in a second from all addresses"), std::string::npos)
        << lines.back();
    EXPECT_EQ(access.Check(kLong, "10.2.0.99", "bearer", t).outcome, AdminAccess::Outcome::Allowed);
}

// A session is judged by the tokens of this run, not by the role its cookie remembers.
TEST(ConsoleSessions, ASessionFollowsItsTokenAfterARestart) {
    std::map<std::string, AdminRole> tokens = {{"jana.novak", AdminRole::Operator},
                                               {"petr", AdminRole::Viewer}};
    // Looks into the map at each call, so a change to tokens reaches sessions that already exist.
    // nullopt means that the name has no token any more.
    const auto roleOf = [&](const std::string& name) -> std::optional<AdminRole> {
        const auto it = tokens.find(name);
        return it == tokens.end() ? std::nullopt : std::optional(it->second);
    };
    ConsoleSessions before(30min, 12h, kKey, {}, roleOf);
    const auto jana = before.Create(kJana);
    const auto petr = before.Create({"petr", AdminRole::Viewer});
    // eva is not in the map. Create signs her a session all the same, and it is Find that refuses
    // it.
    const auto eva = before.Create({"eva", AdminRole::Operator});
    // The cookies are signed by now and still name the old roles.
    tokens["jana.novak"] = AdminRole::Viewer;  // demoted
    tokens["petr"] = AdminRole::Operator;      // promoted
    // eva's token is gone.
    ConsoleSessions after(30min, 12h, kKey, {}, roleOf);
    struct Case {
        std::string cookie;
        std::optional<AdminRole> role;
    };
    for (const Case& c : {Case{jana.cookie, AdminRole::Viewer},
                          Case{petr.cookie, AdminRole::Operator}, Case{eva.cookie, std::nullopt}}) {
        // The running object must follow the change just as the restarted one does.
        for (ConsoleSessions* s : {&before, &after}) {
            const auto found = s->Find(Cookie(c.cookie));
            ASSERT_EQ(bool(found), bool(c.role)) << c.cookie;
            if (!found) continue;
            EXPECT_EQ(found->who.role, *c.role) << c.cookie;
            // The cookie is issued afresh with the role that holds now.
            EXPECT_NE(found->cookie.find(std::string(".") + RoleName(*c.role) + "."),
                      std::string::npos);
        }
    }
}

// Names that differ only in case count as the same, so jana and Jana clash, as do Petr and petr.
// With both pairs and the nameless line refused, only eva is left.
TEST(AdminSettings, ADuplicateOrEmptyNameIsRefusedAndSaidSo) {
    const std::string a = HashedTokenValue(kLong, AdminRole::Viewer);
    const std::string b = HashedTokenValue(kLong + "b", AdminRole::Operator);
    const AdminSettings s =
        AdminSettings::Read(IniDocument("[Admin Tokens]\njana=" + a + "\nPetr=" + a + "\n =" + b +
                                        "\nJana=" + b + "\npetr=" + b + "\neva=" + a + "\n"));
    ASSERT_EQ(s.tokens.size(), 1u);
    EXPECT_EQ(s.tokens[0].name, "eva");
    EXPECT_FALSE(s.Identify(kLong + "b")) << "neither of two lines of a name is used";
    const std::vector<std::string> want = {
        "[Admin Tokens] jana is refused: the name has 2 lines, and none of them is used until "
        "only one is left",
        "[Admin Tokens] Petr is refused: the name has 2 lines, and none of them is used until "
        "only one is left",
        "[Admin Tokens] a line with no name before '=' is refused",
    };
    // The order counts too: each name is reported once, in the spelling and at the place of its
    // first line.
    EXPECT_EQ(s.warnings, want);
}
