#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto {

// A Keychain operation failed. The status is the Keychain result code; the Secret Service's
// failures are mapped onto these codes by KeychainStore.
class KeychainError : public std::exception {
public:
    // Result codes this code base produces or names.
    static constexpr std::int32_t success = 0;
    static constexpr std::int32_t param = -50;                      // errSecParam
    static constexpr std::int32_t userCanceled = -128;              // errSecUserCanceled
    static constexpr std::int32_t notAvailable = -25291;            // errSecNotAvailable
    static constexpr std::int32_t duplicateItem = -25299;           // errSecDuplicateItem
    static constexpr std::int32_t itemNotFound = -25300;            // errSecItemNotFound
    static constexpr std::int32_t interactionNotAllowed = -25308;   // errSecInteractionNotAllowed
    static constexpr std::int32_t internalComponent = -26276;       // errSecInternalComponent

    explicit KeychainError(std::int32_t status);
    // With the platform's own reason in place of the system text for the status (on Linux,
    // the Secret Service's message): "Keychain error <status>: <reason>".
    KeychainError(std::int32_t status, std::string reason);

    std::int32_t status() const noexcept { return status_; }
    // "Keychain error <status>: <message>", with "?" for a status that has no text, or the
    // reason given at construction.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The system's text for a result code, or nothing when it has none.
    static std::optional<std::string_view> message(std::int32_t status);

private:
    std::int32_t status_;
    std::string description_;
};

}  // namespace brevanto
