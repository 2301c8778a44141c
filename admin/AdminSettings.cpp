#include "admin/AdminSettings.h"

#include <QCryptographicHash>

#include <charconv>

#include "app/IniFile.h"

AdminSettings AdminSettings::Read(const IniDocument& ini) {
    AdminSettings s;
    s.address = ini.ReadString("Admin", "Address", s.address);
    if (s.address.empty()) s.address = "127.0.0.1";
    s.token = ini.ReadString("Admin", "Token", "");
    const std::string port = ini.ReadString("Admin", "Port", "");
    if (port.empty()) return s;
    unsigned value = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535)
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
