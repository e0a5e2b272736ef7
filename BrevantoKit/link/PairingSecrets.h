#pragma once

// What both ends of a pairing derive from their key agreement, identically:
// the transcript of everything both contributed, the pre-shared key of the
// later TLS connections, the key of the two confirmations, and the code.

#include "link/PairingCode.h"
#include "link/SymmetricKey.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace brevanto {

struct PairingSecrets {
    PairingCode code;
    SymmetricKey psk;          // 32 bytes
    SymmetricKey confirmKey;   // 32 bytes
    Bytes transcript;          // SHA-256, 32 bytes

    // The phone is always "device" and the helper "helper", on both ends.
    static PairingSecrets derive(const SymmetricKey& sharedSecret, std::string_view deviceID,
                                 std::string_view helperID, std::span<const std::uint8_t> devicePublicKey,
                                 std::span<const std::uint8_t> deviceNonce,
                                 std::span<const std::uint8_t> helperPublicKey,
                                 std::span<const std::uint8_t> helperNonce);

    // HMAC-SHA256 under `confirmKey` of (roleTag ‖ transcript): the phone's
    // confirmation with pairing::deviceRoleTag, the helper's with macRoleTag.
    Bytes mac(std::string_view roleTag) const;
};

} // namespace brevanto
