// Log sink and colours shared by the engine, the database cores and the server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// 24-bit colour in 0x00BBGGRR order.
using TColor = std::uint32_t;

namespace clr {
constexpr TColor Red = 0x0000FF;
constexpr TColor Green = 0x008000;
constexpr TColor Lime = 0x00FF00;
constexpr TColor Silver = 0xC0C0C0;
constexpr TColor Blue = 0xFF0000;
constexpr TColor Orange = 0x0080FF;
constexpr TColor Purple = 0x8000FF;
constexpr TColor Grey = 0x808080;
constexpr TColor Olive = 0x008080;
}  // namespace clr

// (sender, text, colour). The sender is the object that wrote the line.
using TcpOnLog = std::function<void(void* Sender, const std::string& AText, std::uint32_t AColor)>;

// Upper-cases a to z only, as the exception texts are compared.
std::string UpperAscii(std::string s);
// True when the upper-cased message contains the upper-cased needle.
bool MessageHas(const std::string& message, const std::string& needle);
