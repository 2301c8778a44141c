// The console's sessions and the pieces of its requests: cookies, form fields, the failed
// logins' slow-down.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "admin/ConsoleSessions.h"
#include "admin/WebConsole.h"

using namespace std::chrono_literals;

TEST(ConsoleSessions, ASessionIsFoundByItsCookieUntilItEnds) {
    ConsoleSessions sessions(1h, 1h);
    const auto a = sessions.Create();
    const auto b = sessions.Create();
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.csrf, a.id);
    EXPECT_EQ(a.id.size(), 64u);
    const auto found = sessions.Find("x=1; kvt_session=" + a.id + "; y=2");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->csrf, a.csrf);
    EXPECT_FALSE(sessions.Find("kvt_session=" + a.id + "0"));
    EXPECT_FALSE(sessions.Find("other_session=" + a.id));
    EXPECT_FALSE(sessions.Find(""));
    sessions.End(a.id);
    EXPECT_FALSE(sessions.Find("kvt_session=" + a.id));
    EXPECT_TRUE(sessions.Touch(b.id));
    EXPECT_TRUE(ConsoleSessions::NamesSession("kvt_session=" + a.id));
}

TEST(ConsoleSessions, RepeatedFailuresFromOneAddressWaitLongerEachTime) {
    ConsoleSessions sessions(1h, 1h);
    std::vector<long> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(long(sessions.NoteFailure("10.0.0.1").count()));
    EXPECT_EQ(delays, (std::vector<long>{400, 800, 1600, 3200, 6400, 8000, 8000, 8000}));
    EXPECT_EQ(sessions.NoteFailure("10.0.0.2").count(), 400);  // another address
    sessions.NoteSuccess("10.0.0.1");
    EXPECT_EQ(sessions.NoteFailure("10.0.0.1").count(), 400);
}

TEST(ConsoleRequests, FormFieldsAndDeviceIdentifiers) {
    const std::vector<std::tuple<std::string, std::string, std::string>> fields = {
        {"token=abc", "token", "abc"},
        {"a=1&token=x%2By+z%26", "token", "x+y z&"},
        {"token=%C5%BE%zz", "token", "ž%zz"},
        {"tokenx=1&token=", "token", ""},
        {"other=1", "token", ""},
    };
    for (const auto& [body, name, want] : fields) EXPECT_EQ(FormField(body, name), want) << body;
    EXPECT_EQ(ParseDeviceId("65535"), std::uint16_t(65535));
    for (const std::string bad : {"", "65536", "-1", "3a", " 3"})
        EXPECT_FALSE(ParseDeviceId(bad)) << bad;
}
