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
// How Escape writes a text for its reader. Every style doubles the backslash and turns
// each character that could shape the reader's line (ShapesLine) into a visible escape, so
// that outside text can neither split a line nor reorder or restyle it.
enum class Escaping {
    // A log line (files, the window, standard output): \r, \n, \xNN for the other ASCII
    // controls and for a byte that is not UTF-8, \uNNNN for the others.
    LogLine,
    // A text between double quotes: as LogLine, and \" and \t.
    Quoted,
    // The inside of a JSON string: \", \\, \n, \r, \t, \u00nn and \unnnn; a byte that is
    // not UTF-8 becomes \ufffd.
    Json,
    // Bytes that need not be text: printable ASCII stays, every other byte becomes \xNN.
    Bytes,
};

// Characters that move or restyle what a reader sees: the C0 controls and DEL, the C1
// controls (terminal commands such as U+009B), the line and paragraph separators, the
// bidirectional marks, embeddings, overrides and isolates, and the zero-width characters
// (U+200B to U+200D, U+FEFF) that hide inside a name or an address and make two texts that
// read alike differ.
bool ShapesLine(char32_t cp);

// The one escaper of the program and its tools.
std::string Escape(std::string_view s, Escaping how);
// One line for a log file, the window or standard output.
inline std::string EscapeControls(std::string_view s) {
    return Escape(s, Escaping::LogLine);
}

}  // namespace utf8
