/*
 * Builds the typed access to settings on the virtual value() and setValue() that a subclass
 * supplies. The set() forms wrap their argument in a Value and pass on setValue's result, while
 * the typed reads fetch a Value and return none when its type does not suit. The lenient Boolean
 * reading instead accepts every type and gives false for a missing key.
 */
#include "core/settings/UserDefaults.h"

#include <cmath>

namespace brevanto {

// Out of line: inlined into callers, g++ 12 warns about the variant's string being uninitialised.
bool UserDefaults::set(std::string_view key, Value v) { return setValue(key, std::move(v)); }
bool UserDefaults::set(std::string_view key, bool v) { return setValue(key, Value(v)); }
bool UserDefaults::set(std::string_view key, std::int64_t v) { return setValue(key, Value(v)); }
// Without this overload a plain int would convert equally well to bool, std::int64_t and double,
// and the call would be ambiguous.
bool UserDefaults::set(std::string_view key, int v) { return setValue(key, Value(std::int64_t{v})); }
bool UserDefaults::set(std::string_view key, double v) { return setValue(key, Value(v)); }
bool UserDefaults::set(std::string_view key, std::string v) { return setValue(key, Value(std::move(v))); }
bool UserDefaults::set(std::string_view key, std::string_view v) { return setValue(key, Value(std::string(v))); }
// Without this overload a string literal would be stored as a bool, since the built-in pointer
// conversion beats the one to a string class.
bool UserDefaults::set(std::string_view key, const char* v) { return setValue(key, Value(std::string(v))); }

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto v = value(key);
    // Nothing is converted: a stored 1 reads as absent, not as true.
    if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
    return std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto v = value(key);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(std::move(*v));
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
    if (std::holds_alternative<double>(*v)) {
        // The range must be checked before the cast, which is undefined for a double that does not
        // fit. 2.5 fails the trunc test and reads as absent.
        const double d = std::get<double>(*v);
        // 2^63 itself does not fit; every double below it that is whole does.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    // Whole numbers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
    if (std::holds_alternative<std::int64_t>(*v)) return static_cast<double>(std::get<std::int64_t>(*v));
    if (std::holds_alternative<double>(*v)) return std::get<double>(*v);
    return std::nullopt;
}

bool UserDefaults::lenientBoolean(std::string_view key) const { return lenientBoolean(value(key)); }

bool UserDefaults::lenientBoolean(const std::optional<Value>& value) {
    if (!value) return false;
    if (auto b = std::get_if<bool>(&*value)) return *b;
    if (auto i = std::get_if<std::int64_t>(&*value)) return *i != 0;
    if (auto d = std::get_if<double>(&*value)) return *d != 0;
    const std::string& text = std::get<std::string>(*value);
    // " -007" passes the blank, the sign and the zeros and stops at 7, so it is true; "0.5" stops
    // at the point and is false.
    std::size_t i = 0;
    // Blanks: spaces, tabs and line ends.
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace brevanto
