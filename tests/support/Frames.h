// Frames as a terminal builds them, byte by byte, independent of the engine under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::uint8_t> Frame(std::uint16_t num, std::uint16_t id, const std::string& cmd,
                                       const std::string& data, std::uint8_t end = 0xFF) {
    const std::size_t len = data.size() + 7;
    std::vector<std::uint8_t> f;
    f.reserve(len + 2);
    for (std::size_t v : {len, std::size_t(num), std::size_t(id)}) {
        f.push_back(std::uint8_t(v & 0xFF));
        f.push_back(std::uint8_t((v >> 8) & 0xFF));
    }
    f.push_back(std::uint8_t(cmd.size() > 0 ? cmd[0] : 0));
    f.push_back(std::uint8_t(cmd.size() > 1 ? cmd[1] : 0));
    for (char c : data) f.push_back(std::uint8_t(c));
    f.push_back(end);
    return f;
}

}  // namespace testsupport
