// Small pieces of cryptography that the admin interface needs: random texts, SHA-256 and
// HMAC-SHA-256 in hexadecimal, and a comparison whose time does not tell where texts differ.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace secrets {

// A fresh random text of 2 * bytes hexadecimal digits, from the kernel's random source.
std::string RandomHex(std::size_t bytes);
// The bytes that a hexadecimal text stands for; empty when it is not one.
std::string FromHex(std::string_view hex);
std::string Sha256Hex(std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);
// True when both are equal, in time that depends on their lengths only.
bool SameText(std::string_view a, std::string_view b);

}  // namespace secrets
