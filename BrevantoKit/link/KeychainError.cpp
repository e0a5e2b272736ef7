/*
 * Turns a Keychain status code into a readable error text, which is built once at construction and
 * stored, so that what() only hands out a pointer to it.
 */
#include "link/KeychainError.h"

#include <array>
#include <utility>

namespace brevanto {

namespace {

// The Keychain's own texts for the codes above.
constexpr std::array<std::pair<std::int32_t, std::string_view>, 8> kMessages{{
    {KeychainError::success, "No error."},
    {KeychainError::param, "One or more parameters passed to a function were not valid."},
    {KeychainError::userCanceled, "User canceled the operation."},
    {KeychainError::notAvailable, "No keychain is available. You may need to restart your computer."},
    {KeychainError::duplicateItem, "The specified item already exists in the keychain."},
    {KeychainError::itemNotFound, "The specified item could not be found in the keychain."},
    {KeychainError::interactionNotAllowed, "User interaction is not allowed."},
    {KeychainError::internalComponent, "An internal component failed."},
}};

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run of the
// program.
std::optional<std::string_view> KeychainError::message(std::int32_t status) {
    for (const auto& [code, text] : kMessages) {
        if (code == status) return text;
    }
    return std::nullopt;
}

// Status -25300 gives "Keychain error -25300: The specified item could not be found in the
// keychain."; a status missing from the table, such as 5, gives "Keychain error 5: ?".
KeychainError::KeychainError(std::int32_t status) : KeychainError(status, std::string(message(status).value_or("?"))) {}

KeychainError::KeychainError(std::int32_t status, std::string reason) : status_(status) {
    description_ = "Keychain error " + std::to_string(status) + ": " + std::move(reason);
}

}  // namespace brevanto
