/*
 * Reads a script's dynamically typed answer as the C++ type a caller wants, and renders answers
 * and error dictionaries as text. Each typed reader tests the variant for the kinds it accepts and
 * otherwise reports nothing, so a mismatch is an ordinary result and not an exception. Texts pass
 * through one strict whole-number parser before they count as numbers. describe() builds on
 * stringValue() and recurses into lists, and the error dictionary's description builds on
 * describe().
 */
#include "platform/ScriptHost.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace brevanto {

namespace {

// Locale-free: the helper's locale may write a decimal comma.
std::string realText(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, written.ptr);
    // The shortest form of 90.0 is "90", which would look like an integer, so ".0" is added. Text
    // with a point or an exponent stays as it is, as do infinities and NaN.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// A whole decimal number, optionally signed, and nothing else.
std::optional<std::int64_t> wholeNumber(const std::string& text) {
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars accepts a leading minus but no plus.
    if (begin != end && *begin == '+') ++begin;
    const auto parsed = std::from_chars(begin, end, value);
    // Checking that parsing stopped at the end rejects "12px", where it stops after the 2;
    // overflow of 64 bits arrives as an error code.
    if (begin == end || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
    return value;
}

std::optional<std::int32_t> inInt32(std::int64_t value) {
    // Tested before narrowing, so 2147483648 gives none instead of wrapping to a negative number.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Quotes and backslashes get a backslash in front, so a quote inside the text cannot be
        // taken for the closing one.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The variant starts with its first alternative, Null; reordering Storage would change what a
// default value is.
ScriptValue::ScriptValue() = default;

std::size_t ScriptValue::count() const {
    if (const auto* items = std::get_if<List>(&value_)) return items->size();
    return 0;
}

std::optional<ScriptValue> ScriptValue::item(std::size_t index) const {
    const auto* items = std::get_if<List>(&value_);
    // Index 0 must be refused before the subtraction, which would wrap around on an unsigned type.
    if (!items || index < 1 || index > items->size()) return std::nullopt;
    return (*items)[index - 1];
}

std::optional<std::string> ScriptValue::stringValue() const {
    if (const auto* text = std::get_if<std::string>(&value_)) return *text;
    if (const auto* number = std::get_if<std::int64_t>(&value_)) return std::to_string(*number);
    if (const auto* real = std::get_if<double>(&value_)) return realText(*real);
    if (const auto* flag = std::get_if<bool>(&value_)) return std::string(*flag ? "true" : "false");
    return std::nullopt;
}

std::optional<double> ScriptValue::doubleValue() const {
    if (const auto* number = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*number);
    if (const auto* real = std::get_if<double>(&value_)) return *real;
    if (const auto* text = std::get_if<std::string>(&value_)) {
        // A text with a fraction, such as "1.5", gives none, while "12" gives 12.0.
        if (auto whole = wholeNumber(*text)) return static_cast<double>(*whole);
    }
    return std::nullopt;
}

std::optional<std::int32_t> ScriptValue::int32Value() const {
    if (const auto* number = std::get_if<std::int64_t>(&value_)) return inInt32(*number);
    if (const auto* real = std::get_if<double>(&value_)) {
        // Infinity equals its own trunc(), so the finiteness test is needed besides the fraction
        // test.
        if (!std::isfinite(*real) || std::trunc(*real) != *real) return std::nullopt;
        // Converting an out-of-range real to an integer is undefined behaviour, so the range comes
        // first; both limits are exact as doubles.
        if (*real < std::numeric_limits<std::int32_t>::min() || *real > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(*real);
    }
    if (const auto* text = std::get_if<std::string>(&value_)) {
        if (auto whole = wholeNumber(*text)) return inInt32(*whole);
    }
    return std::nullopt;
}

std::optional<bool> ScriptValue::booleanValue() const {
    if (const auto* flag = std::get_if<bool>(&value_)) return *flag;
    if (const auto* text = std::get_if<std::string>(&value_)) {
        if (*text == "true") return true;
        if (*text == "false") return false;
        return std::nullopt;
    }
    if (const auto* number = std::get_if<std::int64_t>(&value_)) {
        // Other integers fall through to none: 2 is not taken as true.
        if (*number == 0 || *number == 1) return *number == 1;
    }
    return std::nullopt;
}

ScriptValue::Bytes ScriptValue::dataValue() const {
    if (const auto* data = std::get_if<Data>(&value_)) return data->bytes;
    if (const auto* text = std::get_if<std::string>(&value_)) return Bytes(text->begin(), text->end());
    // Empty bytes also stand for a wrong kind, so callers cannot tell that from empty data.
    return {};
}

std::string ScriptValue::describe() const {
    if (const auto* items = std::get_if<List>(&value_)) {
        std::string out = "{";
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (i > 0) out += ", ";
            out += (*items)[i].describe();
        }
        return out + "}";
    }
    if (const auto* data = std::get_if<Data>(&value_)) return "«data " + std::to_string(data->bytes.size()) + " bytes»";
    // Lists and data are handled above, so only null is left without a text here.
    if (auto text = stringValue()) return *text;
    return "missing value";
}

ScriptErrorInfo ScriptErrorInfo::make(std::int64_t number, const std::string& message) {
    ScriptErrorInfo info;
    info.entries[numberKey] = ScriptValue::integer(number);
    info.entries[messageKey] = ScriptValue::text(message);
    return info;
}

std::string ScriptErrorInfo::description() const {
    std::string out = "{\n";
    for (const auto& [key, value] : entries) {
        // Only texts are quoted, so the number -2741 prints bare while the text "-2741" prints in
        // quotes.
        const bool text = std::holds_alternative<std::string>(value.storage());
        out += "    " + key + " = " + (text ? quoted(value.describe()) : value.describe()) + ";\n";
    }
    return out + "}";
}

}  // namespace brevanto
