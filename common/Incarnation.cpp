/*
 * Draws 16 random bytes from the kernel and spells them in hex; the process's id is one such draw
 * kept in a static.
 */
#include "common/Incarnation.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

std::string RandomId128() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        got += std::size_t(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes a7.
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

const std::string& ProcessIncarnation() {
    // Initialized on first use, and only once even when several threads arrive together.
    static const std::string id = RandomId128();
    return id;
}
