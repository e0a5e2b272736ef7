#include "link/LogSafe.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace brevanto {

std::string logSafe(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t begin = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += kReplacement;
        } else {
            out.append(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
        }
    }
    return out;
}

}  // namespace brevanto
