/*
 * Gives the Mac's model name, read once and cached. The firmware's product name is tried first,
 * and the model identifier's prefix decides only when that yields no text.
 */
#include "mac/MacInfo.h"

#include <array>
#include <utility>

#include "link/LogSafe.h"
#include "platform/TrimmedText.h"

namespace brevanto::mac {

std::string MacInfo::nameForIdentifier(std::string_view identifier) {
    // Longer prefixes come before the shorter ones they start with.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPrefixes{{
        {"MacBookPro", "MacBook Pro"},
        {"MacBookAir", "MacBook Air"},
        {"MacBook", "MacBook"},
        {"Macmini", "Mac mini"},
        {"iMac", "iMac"},
        {"MacPro", "Mac Pro"},
    }};
    for (const auto& [prefix, name] : kPrefixes) {
        if (identifier.starts_with(prefix)) return std::string(name);
    }
    return "Mac";
}

std::string MacInfo::readModelName(const HardwareModelSource& source) {
    if (const auto product = source.productName()) {
        const std::string decoded = decodeUtf8Lossy(*product);
        // The explicit length 3 keeps the NUL in the set of trimmed characters; a plain literal
        // would end before it.
        std::string_view name = trimmed(decoded, std::string_view(" \t\0", 3));
        // "Mac mini (2023)" becomes "Mac mini". A name that is only a parenthesis ends up empty
        // and falls through to the identifier.
        if (const auto paren = name.find('('); paren != std::string_view::npos) {
            name = trimmed(name.substr(0, paren), " \t");
        }
        if (!name.empty()) return std::string(name);
    }
    const std::string raw = source.modelIdentifier();
    std::string_view identifier = raw;
    if (const auto nul = identifier.find('\0'); nul != std::string_view::npos) identifier = identifier.substr(0, nul);
    return nameForIdentifier(decodeUtf8Lossy(identifier));
}

std::string MacInfo::modelName() const {
    // Concurrent first callers wait here until the name is stored, so the unlocked read below is
    // sound.
    std::call_once(once_, [this] { name_ = readModelName(*source_); });
    return name_;
}

}  // namespace brevanto::mac
