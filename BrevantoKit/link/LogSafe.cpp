#include "link/LogSafe.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace brevanto {

namespace {

// Copies well-formed characters and writes U+FFFD for each ill-formed part (one per maximal
// ill-formed prefix) and for each character that `replace` picks; past `limit` characters the
// rest is dropped and marked.
template <class Replace>
std::string cleanUtf8(std::string_view text, std::size_t limit, Replace replace) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    static constexpr std::string_view kCut = "\xE2\x80\xA6[cut]";
    std::string out;
    out.reserve(std::min<std::size_t>(text.size(), limit * 4));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // Past INT32_MAX bytes the ICU macros cannot count; such a text is cut long before.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 0x7FFFFFFF));
    std::size_t characters = 0;
    for (std::int32_t i = 0; i < length;) {
        if (characters++ == limit) {
            out += kCut;
            break;
        }
        const std::int32_t begin = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || replace(c)) {
            out += kReplacement;
        } else {
            out.append(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
        }
    }
    return out;
}

}  // namespace

std::string logSafe(std::string_view text) {
    return cleanUtf8(text, logTextLimit, [](UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    return cleanUtf8(bytes, SIZE_MAX, [](UChar32) { return false; });
}

}  // namespace brevanto
