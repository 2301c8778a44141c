/*
 * Decodes a PROXY v2 header in two steps, because its size is known only once its first 16 bytes
 * are in. ProxyV2Length checks those and gives the whole length; ParseProxyV2 takes the complete
 * bytes, repeats that check and extracts the source address and port. Both refuse with
 * ProxyHeaderError. ParseProxySources is independent of them and splits a text list of IPv4
 * addresses.
 */
#include "net/ProxyProtocol.h"

#include <arpa/inet.h>

#include <cstring>

namespace net {

namespace {

constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                         0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

std::uint16_t Be16(const std::uint8_t* p) {
    return std::uint16_t((p[0] << 8) | p[1]);
}

}  // namespace

std::size_t ProxyV2Length(const std::uint8_t* fixed16) {
    if (std::memcmp(fixed16, kSignature, sizeof kSignature) != 0)
        throw ProxyHeaderError("no PROXY v2 signature");
    if ((fixed16[12] >> 4) != 2)
        throw ProxyHeaderError("PROXY version " + std::to_string(fixed16[12] >> 4) + " is not 2");
    // Bytes 14 and 15 count only what follows the fixed part: 0x00 0x0C gives 16 + 12 = 28, a
    // complete IPv4 header.
    const std::size_t length = kProxyV2FixedLength + Be16(fixed16 + 14);
    if (length > kProxyV2MaxLength)
        throw ProxyHeaderError("PROXY header of " + std::to_string(length) + " bytes is too long");
    return length;
}

std::optional<ProxySource> ParseProxyV2(const std::vector<std::uint8_t>& header) {
    if (header.size() < kProxyV2FixedLength) throw ProxyHeaderError("PROXY header cut short");
    // An exact match is required, so surplus bytes are refused just as missing ones are.
    if (ProxyV2Length(header.data()) != header.size())
        throw ProxyHeaderError("PROXY header length does not match");
    const int command = header[12] & 0x0F;
    // The command is judged before family and transport, so a LOCAL header passes whatever those
    // say.
    if (command == 0) return std::nullopt;  // LOCAL: the balancer speaks for itself
    if (command != 1) throw ProxyHeaderError("PROXY command " + std::to_string(command));
    const int family = header[13] >> 4, transport = header[13] & 0x0F;
    const std::uint8_t* body = header.data() + kProxyV2FixedLength;
    const std::size_t size = header.size() - kProxyV2FixedLength;
    if (family == 0) return std::nullopt;  // UNSPEC: the connection's own address stands
    if (transport != 1) throw ProxyHeaderError("PROXY transport is not a stream");
    char text[INET6_ADDRSTRLEN] = {};
    ProxySource source;
    if (family == 1) {
        // Two addresses of 4 bytes and two ports of 2 make 12, with the source port at offset 8. A
        // longer body is accepted and its tail ignored.
        if (size < 12) throw ProxyHeaderError("PROXY IPv4 addresses cut short");
        ::inet_ntop(AF_INET, body, text, sizeof text);
        source.port = Be16(body + 8);
    } else if (family == 2) {
        // Two addresses of 16 bytes and two ports of 2 make 36, with the source port at offset 32.
        if (size < 36) throw ProxyHeaderError("PROXY IPv6 addresses cut short");
        ::inet_ntop(AF_INET6, body, text, sizeof text);
        source.port = Be16(body + 32);
    } else {
        throw ProxyHeaderError("PROXY address family " + std::to_string(family));
    }
    source.ip = text;
    return source;
}

std::vector<std::string> ParseProxySources(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    const auto flush = [&] {
        if (item.empty()) return;
        in_addr a{};
        if (::inet_pton(AF_INET, item.c_str(), &a) != 1)
            throw std::invalid_argument("'" + item + "' is not an IPv4 address");
        out.push_back(item);
        item.clear();
    };
    for (const char c : text) {
        if (c == ',' || c == ' ' || c == '\t')
            flush();
        else
            item += c;
    }
    // The last entry has no separator after it to flush it.
    flush();
    return out;
}

}  // namespace net
