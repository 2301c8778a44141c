#include "common/Incarnation.h"

#include <array>
#include <cstdint>
#include <random>

const std::string& ProcessIncarnation() {
    static const std::string id = [] {
        // random_device reads the kernel's source here; four draws of 32 bits make 128.
        std::random_device source;
        std::string hex;
        constexpr std::array<char, 16> kDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
        for (int i = 0; i < 4; ++i) {
            std::uint32_t word = source();
            for (int d = 0; d < 8; ++d, word >>= 4) hex.push_back(kDigits[word & 0xF]);
        }
        return hex;
    }();
    return id;
}
