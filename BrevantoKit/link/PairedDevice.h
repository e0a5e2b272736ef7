#pragma once

#include <string>
#include <tuple>

#include "link/SymmetricKey.h"
#include "link/Transport.h"
#include "wire/Codec.h"

namespace brevanto {

// One paired phone as the helper keeps it: stored as JSON under its `id`.
struct PairedDevice {
    std::string id;      // the phone's device identifier, the identity of its pre-shared key
    std::string name;    // the phone's name as shown to the user
    Bytes key;           // the pre-shared key agreed in pairing (32 bytes; the length is not checked)
    double pairedAt = 0; // when pairing completed: seconds since 2001-01-01 00:00:00 UTC

    // The control listener's pre-shared key for this phone: its id is the identity.
    PresharedKey presharedKey() const { return PresharedKey{id, SymmetricKey(key)}; }

    static constexpr auto fields() {
        return std::tuple{codec::field("id", &PairedDevice::id), codec::field("name", &PairedDevice::name),
                          codec::field("key", &PairedDevice::key),
                          codec::field("pairedAt", &PairedDevice::pairedAt)};
    }

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// The phone's record of the helper it paired with.
struct PairedMac {
    std::string helperID;
    std::string helperName;
    Bytes key;

    SymmetricKey symmetricKey() const { return SymmetricKey(key); }

    static constexpr auto fields() {
        return std::tuple{codec::field("helperID", &PairedMac::helperID),
                          codec::field("helperName", &PairedMac::helperName),
                          codec::field("key", &PairedMac::key)};
    }

    friend bool operator==(const PairedMac&, const PairedMac&) = default;
};

}  // namespace brevanto
