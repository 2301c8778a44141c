/*
 * Decodes, encodes and escapes UTF-8 by hand. Apart from the Bytes style of Escape, which goes
 * byte by byte, reading runs through Next, which advances the index even on failure, so the loops
 * of its callers end on malformed input. ToUtf16 alone asks it to let coded surrogates through.
 * Prefix cuts in UTF-16 units and encodes them again with Append; Escape asks ShapesLine what to
 * replace and AppendEscape how to spell it.
 */
#include "common/Utf8.h"

namespace utf8 {

namespace {

// Decodes one sequence at s[i]; lenient about surrogates (a cut command may hold one).
// Returns false for a malformed sequence, consuming one byte.
bool Next(std::string_view s, std::size_t& i, char32_t& cp, bool strict) {
    // The caller guarantees i < s.size(). Without the unsigned cast, bytes from 0x80 up would be
    // negative where char is signed and pass the ASCII test.
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this length: C0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte without a lead, or a byte from 0xF8 up.
        ++i;
        return false;
    }
    // Tested before the loop, which would otherwise read past the view on a cut sequence such as
    // E2 80 at the end.
    if (i + len > s.size()) {
        ++i;
        return false;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // The bytes after the lead are looked at again: in C3 28 the C3 fails alone and the 28
            // is still read as "(".
            ++i;
            return false;
        }
        // C5 99 gives (0x05 << 6) | 0x19 = 0x159.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (strict && cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

}  // namespace

bool IsValid(std::string_view s) {
    std::size_t i = 0;
    char32_t cp;
    while (i < s.size())
        if (!Next(s, i, cp, true)) return false;
    return true;
}

void Append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u16string ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        // A failed Next may leave a partly built value in cp.
        if (!Next(s, i, cp, false)) cp = 0xFFFD;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Prefix(std::string_view s, std::size_t n) {
    const std::u16string units = ToUtf16(s);
    // A text that fits comes back byte for byte, malformed bytes included; a shortened one has
    // them as U+FFFD.
    if (units.size() <= n) return std::string(s);
    std::string out;
    for (std::size_t k = 0; k < n; ++k) {
        const char16_t u = units[k];
        // A pair cut by the limit fails k + 1 < n, so its high half is encoded alone, in three
        // bytes that IsValid refuses and ToUtf16 reads back.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
            const char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00);
            Append(out, cp);
            ++k;
        } else {
            Append(out, u);  // a lone half of a pair stays a single unit
        }
    }
    return out;
}

bool ShapesLine(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C ||
           (cp >= 0x200B && cp <= 0x200F) || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const char* prefix, std::uint32_t value, int digits,
               const char* hex) {
    out += prefix;
    // Highest digit first: 0x0D with two digits takes shifts 4 and 0 and gives "0D".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// The escape of one character that ShapesLine holds, or of a byte that is not UTF-8.
void AppendEscape(std::string& out, char32_t cp, bool isByte, Escaping how) {
    const bool json = how == Escaping::Json;
    if (how == Escaping::Bytes) {
        AppendHex(out, "\\x", cp, 2, kUpperHex);
    } else if (cp == '\r') {
        out += "\\r";
    } else if (cp == '\n') {
        out += "\\n";
    } else if (cp == '\t' && (how == Escaping::Quoted || json)) {
        out += "\\t";
    } else if (json) {
        // Four digits are enough, as ShapesLine holds nothing above U+FEFF.
        AppendHex(out, "\\u", isByte ? 0xFFFD : cp, 4, kLowerHex);
    } else if (isByte || cp < 0x80) {
        AppendHex(out, "\\x", cp, 2, kUpperHex);
    } else {
        AppendHex(out, "\\u", cp, 4, kUpperHex);
    }
}

}  // namespace

std::string Escape(std::string_view s, Escaping how) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const auto b = static_cast<unsigned char>(s[i]);
        char32_t cp = b;
        bool isByte = false;
        if (how == Escaping::Bytes) {
            ++i;
            isByte = b >= 0x80;
        } else {
            isByte = !Next(s, i, cp, true);
            // Next has overwritten cp, and the escape must show the raw byte.
            if (isByte) cp = b;
        }
        if (cp == '\\' && !isByte) {
            out += "\\\\";
        } else if (cp == '"' && !isByte && (how == Escaping::Quoted || how == Escaping::Json)) {
            out += "\\\"";
        } else if (isByte || ShapesLine(cp)) {
            AppendEscape(out, cp, isByte, how);
        } else {
            // Copies the whole sequence as it came, which may be up to four bytes.
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace utf8
