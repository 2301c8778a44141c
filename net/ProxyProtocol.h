// The PROXY protocol, version 2: the binary header by which a load balancer in TCP mode
// (HAProxy's send-proxy-v2) tells the server whom a connection really comes from. Read only
// from the balancer's own addresses; from anyone else the same bytes are ordinary input.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace net {

// A header that is not one, or one that this server does not take.
class ProxyHeaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kProxyV2FixedLength = 16;
// The addresses and a few TLVs fit well within this; a longer header is refused.
inline constexpr std::size_t kProxyV2MaxLength = 16 + 512;

// The whole header's length from its first 16 bytes; throws when they are not the start of
// a version 2 header.
std::size_t ProxyV2Length(const std::uint8_t* fixed16);

// The source that a whole header carries: nullopt for a LOCAL header (the balancer's own
// health check) or an unspecified family, when the connection's own address stands.
struct ProxySource {
    std::string ip;
    std::uint16_t port = 0;
};
std::optional<ProxySource> ParseProxyV2(const std::vector<std::uint8_t>& header);

// The addresses allowed to send the header: a list separated by commas or blanks. An
// empty list allows nobody. Throws std::invalid_argument naming an entry that is not an
// IPv4 address.
std::vector<std::string> ParseProxySources(const std::string& text);

}  // namespace net
