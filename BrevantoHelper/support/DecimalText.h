#pragma once

#include <charconv>
#include <string>

namespace brevanto {

// A number with exactly one decimal, as printf's "%.1f" writes it in the C locale: always a
// decimal point, whatever locale the process runs under.
inline std::string oneDecimal(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    if (result.ec != std::errc{}) return "nan";
    return std::string(text, result.ptr);
}

}  // namespace brevanto
