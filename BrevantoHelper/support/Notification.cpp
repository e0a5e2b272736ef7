/*
 * Holds a notification's user information as a shared immutable JSON object and reads typed values
 * from it. The constructors guarantee an object, so lookups need no shape check; copies share the
 * same data.
 */
#include "support/Notification.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace brevanto {
namespace {

// The returned pointer points into the object and lives only as long as it does.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

Notification::Notification(std::string name)
    : name(std::move(name)), userInfo_(std::make_shared<const nlohmann::json>(nlohmann::json::object())) {}

Notification::Notification(std::string name, const nlohmann::json& userInfo)
    : name(std::move(name)),
      userInfo_(std::make_shared<const nlohmann::json>(userInfo.is_object() ? userInfo : nlohmann::json::object())) {}

std::optional<std::string> Notification::string(std::string_view key) const {
    const auto* v = member(*userInfo_, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Integers are accepted and converted, so very large ones may lose precision; booleans are not
// numbers here.
std::optional<double> Notification::number(std::string_view key) const {
    const auto* v = member(*userInfo_, key);
    if (v && v->is_number()) return v->get<double>();
    return std::nullopt;
}

std::optional<std::int64_t> Notification::integer(std::string_view key) const {
    const auto* v = member(*userInfo_, key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) {
        // Unsigned values above the signed maximum would wrap, so they read as absent.
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return v->get<std::int64_t>();
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Accepts whole floats only: 3.0 gives 3, 3.5 gives nothing. The upper bound is strict
        // because 2^63 itself does not fit.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

std::optional<bool> Notification::boolean(std::string_view key) const {
    const auto* v = member(*userInfo_, key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

}  // namespace brevanto
