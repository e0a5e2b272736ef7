#pragma once

// The helper's end of pairing, one per pairing connection: a plain value with
// no I/O and no clock. Its owner feeds it the phone's messages:
//
//   start → handleStart() gives offer; reveal → handleReveal() gives the code
//   to show; confirm → handleConfirm() gives the `accepted` reply and the
//   result, to be used once the user has allowed the phone.
//
// Every step throws PairingError (or CryptoError for a failed key agreement)
// and leaves the value unchanged when it fails. The owner passes the cleaned
// device name in the start; that is the name the result carries.

#include "link/PairingCode.h"
#include "link/PairingCrypto.h"
#include "link/PairingError.h"
#include "link/PairingMessage.h"
#include "link/PairingResult.h"
#include "link/PairingSecrets.h"

#include <optional>
#include <string>

namespace brevanto {

class PairingResponder {
public:
    struct Device {
        std::string id;
        std::string name;
        Bytes commitment;
    };
    struct Confirmation {
        PairingMessage reply;   // accepted(mac)
        PairingResult result;
    };

    // A fresh random key pair and nonce.
    PairingResponder(std::string helperID, std::string helperName);
    // Fixed key pair and nonce, for known-answer tests.
    PairingResponder(std::string helperID, std::string helperName, X25519KeyPair keyPair, Bytes nonce);

    // Remembers the phone; a second start, or any other message, is outOfOrder.
    PairingMessage handleStart(const PairingMessage& message);

    // Checks the commitment before the key is used, agrees on the secret and
    // derives the secrets; returns the code to show.
    PairingCode handleReveal(const PairingMessage& message);

    // Checks the phone's confirmation. Does not change the responder, so a
    // repeated confirm gets the same answer.
    Confirmation handleConfirm(const PairingMessage& message) const;

    std::optional<std::string> deviceName() const;

    const std::string& helperID() const { return helperID_; }
    const std::string& helperName() const { return helperName_; }
    const Bytes& publicKey() const { return keyPair_.publicKey(); }
    const Bytes& nonce() const { return nonce_; }
    const std::optional<Device>& device() const { return device_; }
    const std::optional<PairingSecrets>& secrets() const { return secrets_; }

private:
    std::string helperID_;
    std::string helperName_;
    X25519KeyPair keyPair_;
    Bytes nonce_;
    std::optional<Device> device_;
    std::optional<PairingSecrets> secrets_;
};

} // namespace brevanto
