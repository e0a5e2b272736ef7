#pragma once

// The fixed labels and tags of the pairing protocol. Phone and helper must
// use identical bytes, so both ends take them from this one header; a phone
// and a helper built with different values can never pair.

#include <cstddef>
#include <string_view>

namespace brevanto::pairing {

// First bytes hashed into the transcript.
inline constexpr std::string_view transcriptLabel = "brevanto-pair-v3";
// HKDF info for the pre-shared key.
inline constexpr std::string_view pskLabel = "brevanto-psk-v3";
// HKDF info for the confirmation key.
inline constexpr std::string_view confirmLabel = "brevanto-confirm-v3";
// Appended to the transcript to derive the six-digit code.
inline constexpr std::string_view codeTag = "code";
// Prefix of the phone's confirmation (sent in `confirm`).
inline constexpr std::string_view deviceRoleTag = "device";
// Prefix of the helper's confirmation (sent in `accepted`).
inline constexpr std::string_view macRoleTag = "mac";

// Every derivation depends on these exact widths.
static_assert(transcriptLabel.size() == 16);
static_assert(pskLabel.size() == 15);
static_assert(confirmLabel.size() == 19);
static_assert(codeTag.size() == 4);
static_assert(deviceRoleTag.size() == 6);
static_assert(macRoleTag.size() == 3);

// Sizes the protocol produces and checks.
inline constexpr std::size_t keySize = 32;      // X25519 raw keys, psk, confirmKey
inline constexpr std::size_t nonceSize = 32;
inline constexpr std::size_t digestSize = 32;   // SHA-256, HMAC-SHA256
inline constexpr std::size_t codeLength = 6;

} // namespace brevanto::pairing
