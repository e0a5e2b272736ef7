#pragma once

#include "link/SymmetricKey.h"

#include <string>

namespace brevanto {

// What a completed pairing yields. On the helper: the phone's device id, its
// cleaned name and the psk; on the phone: the helper's id, name and the psk.
struct PairingResult {
    std::string peerID;
    std::string peerName;
    SymmetricKey key;   // 32 bytes, the TLS pre-shared key from now on

    friend bool operator==(const PairingResult&, const PairingResult&) = default;
};

} // namespace brevanto
