// The one escaper: what each reader gets for the characters that could shape its line.
#include <gtest/gtest.h>

#include "common/Utf8.h"

namespace {

using utf8::Escaping;

// One input and the exact text expected from each style; a further style needs a field here and a
// check in the first test. The expected texts are C++ literals, so two backslashes in the source
// are one in the output.
struct Case {
    const char* what;
    // A std::string, since the zero-byte row is built with an explicit length of 3; a plain
    // pointer would end that input after "a".
    std::string raw;
    // Hex digits are upper case, a tab is \x09 and a double quote stays as it is.
    const char* logLine;
    // Differs from logLine only for the tab, \t, and the double quote, \".
    const char* quoted;
    const char* json;
    // Works on bytes, not characters, so U+0159 comes out as \xC5\x99.
    const char* bytes;
};

// U+202E, U+2066 and the other bidirectional controls reorder a line on screen; U+0085,
// U+2028 and U+2029 end it for some readers; U+009B starts a terminal command.
const Case kCases[] = {
    {"plain text stays", "karta 123", "karta 123", "karta 123", "karta 123", "karta 123"},
    {"letters beyond ASCII stay", "P\u0159\u00edchod", "P\u0159\u00edchod", "P\u0159\u00edchod",
     "P\u0159\u00edchod", "P\\xC5\\x99\\xC3\\xADchod"},
    {"CR and LF", "a\r\nb", "a\\r\\nb", "a\\r\\nb", "a\\r\\nb", "a\\x0D\\x0Ab"},
    {"tab, bell and DEL", "t\tb\x01\x7f", "t\\x09b\\x01\\x7F", "t\\tb\\x01\\x7F",
     "t\\tb\\u0001\\u007f", "t\\x09b\\x01\\x7F"},
    {"backslash and quote", "C:\\db \"x\"", "C:\\\\db \"x\"", "C:\\\\db \\\"x\\\"",
     "C:\\\\db \\\"x\\\"", "C:\\\\db \"x\""},
    {"C1 next line", "a\u0085b", "a\\u0085b", "a\\u0085b", "a\\u0085b", "a\\xC2\\x85b"},
    {"C1 control sequence introducer", "\u009b2J", "\\u009B2J", "\\u009B2J", "\\u009b2J",
     "\\xC2\\x9B2J"},
    {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\\u2028b\\u2029c",
     "a\\u2028b\\u2029c", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9c"},
    {"embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e",
     "\\u202A\\u202B\\u202C\\u202D\\u202E", "\\u202A\\u202B\\u202C\\u202D\\u202E",
     "\\u202a\\u202b\\u202c\\u202d\\u202e",
     "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD\\xE2\\x80\\xAE"},
    {"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069",
     "\\u2066\\u2067\\u2068\\u2069", "\\u2066\\u2067\\u2068\\u2069",
     "\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9"},
    {"bidirectional marks", "\u200e\u200f\u061c", "\\u200E\\u200F\\u061C", "\\u200E\\u200F\\u061C",
     "\\u200e\\u200f\\u061c", "\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xD8\\x9C"},
    {"zero-width space, joiners and the byte order mark", "a\u200bb\u200c\u200dc\ufeff",
     "a\\u200Bb\\u200C\\u200Dc\\uFEFF", "a\\u200Bb\\u200C\\u200Dc\\uFEFF",
     "a\\u200bb\\u200c\\u200dc\\ufeff",
     "a\\xE2\\x80\\x8Bb\\xE2\\x80\\x8C\\xE2\\x80\\x8Dc\\xEF\\xBB\\xBF"},
    {"neighbours that are harmless stay", "\u00a0\u200a\u2027\u202f\u2065\u206a\ufefc",
     "\u00a0\u200a\u2027\u202f\u2065\u206a\ufefc", "\u00a0\u200a\u2027\u202f\u2065\u206a\ufefc",
     "\u00a0\u200a\u2027\u202f\u2065\u206a\ufefc",
     "\\xC2\\xA0\\xE2\\x80\\x8A\\xE2\\x80\\xA7\\xE2\\x80\\xAF\\xE2\\x81\\xA5\\xE2\\x81\\xAA\\xEF\\x"
     "BB\\xBC"},
    {"bytes that are not UTF-8", "a\xC3(\xFF\x85", "a\\xC3(\\xFF\\x85", "a\\xC3(\\xFF\\x85",
     "a\\ufffd(\\ufffd\\ufffd", "a\\xC3(\\xFF\\x85"},
    {"a surrogate coded in UTF-8", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80",
     "\\ufffd\\ufffd\\ufffd", "\\xED\\xA0\\x80"},
    {"a cut sequence at the end", "ok\xE2\x80", "ok\\xE2\\x80", "ok\\xE2\\x80", "ok\\ufffd\\ufffd",
     "ok\\xE2\\x80"},
    {"zero byte", std::string("a\0b", 3), "a\\x00b", "a\\x00b", "a\\u0000b", "a\\x00b"},
};

TEST(Escape, EveryStyleMakesEveryLineShapingCharacterVisible) {
    for (const Case& c : kCases) {
        // Names the row in a failure message; EXPECT_EQ does not stop the loop, so several rows
        // may fail in one run.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8::Escape(c.raw, Escaping::LogLine), c.logLine);
        // The inline wrapper has to stay equal to the LogLine style.
        EXPECT_EQ(utf8::EscapeControls(c.raw), c.logLine);
        EXPECT_EQ(utf8::Escape(c.raw, Escaping::Quoted), c.quoted);
        EXPECT_EQ(utf8::Escape(c.raw, Escaping::Json), c.json);
        EXPECT_EQ(utf8::Escape(c.raw, Escaping::Bytes), c.bytes);
    }
}

// Whatever comes in, what goes out is one line of valid UTF-8 that no reader can reshape.
TEST(Escape, TheResultHoldsNothingThatShapesALine) {
    // Uses only the raw inputs, so it still catches a bad escape when an expected text in the
    // table is wrong in the same way.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        for (const Escaping how :
             {Escaping::LogLine, Escaping::Quoted, Escaping::Json, Escaping::Bytes}) {
            const std::string out = utf8::Escape(c.raw, how);
            // This has to come before the next check and stop the test: ToUtf16 turns malformed
            // bytes into U+FFFD, which ShapesLine does not hold, so they would pass there
            // unnoticed.
            ASSERT_TRUE(utf8::IsValid(out)) << out;
            // Testing UTF-16 units instead of code points misses nothing, because the ranges in
            // ShapesLine lie below U+10000 and contain no surrogates.
            for (const char16_t u : utf8::ToUtf16(out)) EXPECT_FALSE(utf8::ShapesLine(u)) << out;
        }
    }
}

}  // namespace
