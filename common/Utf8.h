// Small UTF-8 helpers: text is UTF-8 in memory, terminals send UTF-8 and one-byte commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValid(std::string_view s);
// Appends the code point as UTF-8.
void Append(std::string& out, char32_t cp);
// UTF-16 code units of the text; a malformed byte becomes U+FFFD.
std::u16string ToUtf16(std::string_view s);
// The first n UTF-16 code units of the text, as UTF-8.
std::string Prefix(std::string_view s, std::size_t n);
// One line for a log file: CR, LF and other control characters become visible escapes.
std::string EscapeControls(std::string_view s);
// Bytes that need not be text, for a log line: printable ASCII stays (a backslash doubled),
// every other byte becomes \xNN.
std::string EscapeBytes(std::string_view bytes);

}  // namespace utf8
