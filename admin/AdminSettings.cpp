#include "admin/AdminSettings.h"

#include <QCryptographicHash>

#include <charconv>

#include "app/IniFile.h"

namespace {
// A whole number from lo to hi; false when the text is anything else.
bool ParseNumber(const std::string& text, unsigned lo, unsigned hi, unsigned& value) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && value >= lo && value <= hi;
}
}  // namespace

AdminSettings AdminSettings::Read(const IniDocument& ini) {
    AdminSettings s;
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
    if (trace == 0) s.frameTraceDepth = 0;
    s.address = ini.ReadString("Admin", "Address", s.address);
    if (s.address.empty()) s.address = "127.0.0.1";
    s.token = ini.ReadString("Admin", "Token", "");
    const std::string port = ini.ReadString("Admin", "Port", "");
    if (port.empty()) return s;
    unsigned value = 0;
    if (!ParseNumber(port, 0, 65535, value))
        s.problem = "[Admin] Port '" + port + "' is not a port number (0 to 65535)";
    else
        s.port = std::uint16_t(value);
    return s;
}

bool TokenMatches(std::string_view presented, std::string_view expected) {
    if (expected.empty()) return false;
    const QByteArray a = QCryptographicHash::hash(
        QByteArrayView(presented.data(), qsizetype(presented.size())), QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(
        QByteArrayView(expected.data(), qsizetype(expected.size())), QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}
