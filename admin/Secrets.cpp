/*
 * Turns random or hashed bytes into lower-case hexadecimal and back, and compares texts; the
 * functions share no changing state, so they can be called in any order.
 */
#include "admin/Secrets.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <random>

namespace secrets {

namespace {
QByteArrayView View(std::string_view s) {
    return QByteArrayView(s.data(), qsizetype(s.size()));
}
int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string RandomHex(std::size_t bytes) {
    // std::random_device reads the kernel's random source on Linux; a fresh one each time
    // keeps no state to guard.
    std::random_device random;
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    // Each draw yields four bytes, lowest first: 0x0A1B2C3D adds 3d2c1b0a. The inner bound cuts
    // the last draw short, so 6 bytes take two draws and use half of the second.
    for (std::size_t i = 0; i < bytes; i += 4) {
        const unsigned value = random();
        for (std::size_t b = 0; b < 4 && i + b < bytes; ++b) {
            const unsigned byte = (value >> (8 * b)) & 0xFF;
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

// Takes both letter cases: 4a gives 4 * 16 + 10 = 74. An empty input also gives an empty result,
// so a caller cannot tell it from a malformed one.
std::string FromHex(std::string_view hex) {
    if (hex.size() % 2) return {};
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = Digit(hex[i]), lo = Digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out += char(hi * 16 + lo);
    }
    return out;
}

std::string Sha256Hex(std::string_view data) {
    return QCryptographicHash::hash(View(data), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
    // Qt takes the message first and the key second, the reverse of this function's parameters.
    return QMessageAuthenticationCode::hash(View(data).toByteArray(), View(key).toByteArray(),
                                            QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // A differing bit stays set in diff, and the loop runs to the end either way.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace secrets
