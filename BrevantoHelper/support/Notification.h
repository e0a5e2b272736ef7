#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto {

// One notification as another application posts it system-wide: a name and a map of user
// information (a JSON object, empty when the poster gave none). Cheap to copy.
struct Notification {
    explicit Notification(std::string name);
    // A `userInfo` that is not a JSON object counts as none.
    Notification(std::string name, const nlohmann::json& userInfo);

    std::string name;

    const nlohmann::json& userInfo() const { return *userInfo_; }

    // Typed reads of one key; a value of another type reads as absent.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;

private:
    std::shared_ptr<const nlohmann::json> userInfo_;
};

}  // namespace brevanto
