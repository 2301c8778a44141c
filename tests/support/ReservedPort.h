// A loopback port kept for a program that a test starts and that needs its port in advance.
// A socket bound with SO_REUSEADDR and never listening holds the port: the kernel hands it to
// nobody else, yet the program (which binds with SO_REUSEADDR too) can bind and listen on it.
// Unlike picking a port and closing it, nothing can take the port in between.
#pragma once

#include <cstdint>

namespace testsupport {

class ReservedPort {
public:
    ReservedPort();  // throws std::runtime_error when no port can be had
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
