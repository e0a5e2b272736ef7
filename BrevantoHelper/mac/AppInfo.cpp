/*
 * Reads version and build from the info dictionary and parses the build as a strict signed
 * integer. A missing key or a value that is not text comes out of the lookup as nullopt, which
 * version() turns into "0" and build() passes on.
 */
#include "mac/AppInfo.h"

#include <algorithm>
#include <charconv>

namespace brevanto::mac {

namespace {

std::optional<std::string> textValue(const InfoDictionary& info, std::string_view key) {
    const auto value = info.value(key);
    if (!value) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&*value)) return *text;
    return std::nullopt;
}

}  // namespace

std::string AppInfo::version() const { return textValue(*info_, "CFBundleShortVersionString").value_or("0"); }

std::optional<std::int64_t> AppInfo::build() const {
    const auto text = textValue(*info_, "CFBundleVersion");
    return text ? parseBuild(*text) : std::nullopt;
}

std::optional<std::int64_t> AppInfo::parseBuild(std::string_view text) {
    // from_chars takes a "-" but not a "+", and stops quietly at the first other character.
    const bool hasSign = text.starts_with('+') || text.starts_with('-');
    const std::string_view digits = hasSign ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // "+42" is parsed as "42", while "-7" keeps its sign; "+-7" has already failed the digit
    // check.
    const std::string_view number = text.starts_with('+') ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Digits beyond the range of int64_t end here with an error instead of a wrapped value.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace brevanto::mac
