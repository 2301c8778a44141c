// Feeds arbitrary bytes to the PROXY v2 header reader the way a connection from the balancer
// does (the fixed 16 bytes, then the length they announce) and checks what the listener
// relies on: only ProxyHeaderError is thrown, the announced length stays within the limit,
// and an accepted source is an address of the family the header names, with the header's
// own address and port. The address list of the settings is read from the same bytes.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/ProxyProtocol.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckHeader(const std::uint8_t* data, std::size_t size) {
    if (size < net::kProxyV2FixedLength) {
        // A short header is refused by the parser, never read past its end.
        try {
            (void)net::ParseProxyV2(std::vector<std::uint8_t>(data, data + size));
            Check(false);
        } catch (const net::ProxyHeaderError&) {
        }
        return;
    }
    std::size_t length = 0;
    try {
        length = net::ProxyV2Length(data);
    } catch (const net::ProxyHeaderError&) {
        return;
    }
    Check(length >= net::kProxyV2FixedLength && length <= net::kProxyV2MaxLength);
    // The listener reads exactly length bytes; fewer here are a header cut short.
    const std::vector<std::uint8_t> header(data, data + std::min(size, length));
    try {
        const auto source = net::ParseProxyV2(header);
        Check(header.size() == length);
        if (!source) return;
        const int family = header[13] >> 4;
        const std::uint8_t* body = header.data() + net::kProxyV2FixedLength;
        if (family == 1) {
            in_addr a{};
            Check(::inet_pton(AF_INET, source->ip.c_str(), &a) == 1);
            Check(std::memcmp(&a, body, 4) == 0);
            Check(source->port == ((body[8] << 8) | body[9]));
        } else {
            Check(family == 2);
            in6_addr a{};
            Check(::inet_pton(AF_INET6, source->ip.c_str(), &a) == 1);
            Check(std::memcmp(&a, body, 16) == 0);
            Check(source->port == ((body[32] << 8) | body[33]));
        }
    } catch (const net::ProxyHeaderError&) {
    }
}

void CheckSources(const std::string& text) {
    try {
        for (const std::string& ip : net::ParseProxySources(text)) {
            in_addr a{};
            Check(!ip.empty() && ::inet_pton(AF_INET, ip.c_str(), &a) == 1);
        }
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckHeader(data, size);
    FuzzedDataProvider in(data, size);
    CheckSources(in.ConsumeRandomLengthString(64));
    return 0;
}
