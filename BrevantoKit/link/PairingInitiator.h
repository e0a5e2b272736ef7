#pragma once

// The phone's end of pairing: a plain value with no I/O and no clock. Its
// owner sends `start()`, feeds it the helper's answers and sends what it
// returns:
//
//   start() → offer → handle() gives reveal → user types the code →
//   confirm(code) gives confirm → accepted → finish() gives the result.
//
// Every step throws PairingError (or CryptoError for a failed key agreement)
// and leaves the value unchanged when it fails.

#include "link/PairingCode.h"
#include "link/PairingCrypto.h"
#include "link/PairingError.h"
#include "link/PairingMessage.h"
#include "link/PairingResult.h"
#include "link/PairingSecrets.h"

#include <optional>
#include <string>
#include <string_view>

namespace brevanto {

class PairingInitiator {
public:
    struct Helper {
        std::string id;
        std::string name;
    };

    // A fresh random key pair and nonce.
    PairingInitiator(std::string deviceID, std::string deviceName);
    // Fixed key pair and nonce, for known-answer tests.
    PairingInitiator(std::string deviceID, std::string deviceName, X25519KeyPair keyPair, Bytes nonce);

    // start(deviceID, deviceName, SHA-256(public key ‖ nonce)). Only reads; may
    // be called any number of times.
    PairingMessage start() const;

    // Takes the helper's answer to the start and returns the reveal to send.
    // `rejected` throws PairingError rejected; anything but one `offer` throws
    // outOfOrder.
    PairingMessage handle(const PairingMessage& message);

    // The derived code, none before the offer.
    std::optional<PairingCode> code() const;

    // Checks the typed text (numeric characters kept, blanks and dashes
    // dropped) against the code; returns the confirm to send.
    PairingMessage confirm(std::string_view typedCode) const;

    // Takes the helper's answer to the confirm.
    PairingResult finish(const PairingMessage& message) const;

    const std::string& deviceID() const { return deviceID_; }
    const std::string& deviceName() const { return deviceName_; }
    const Bytes& publicKey() const { return keyPair_.publicKey(); }
    const Bytes& nonce() const { return nonce_; }
    const std::optional<Helper>& helper() const { return helper_; }
    const std::optional<PairingSecrets>& secrets() const { return secrets_; }

private:
    std::string deviceID_;
    std::string deviceName_;
    X25519KeyPair keyPair_;
    Bytes nonce_;
    std::optional<Helper> helper_;
    std::optional<PairingSecrets> secrets_;
};

// Keeps the characters of typed text whose first code point is numeric
// (Unicode Numeric_Type), in order, as UTF-8. Blanks, dashes and letters go;
// full-width digits stay (and then differ from the ASCII code).
std::string numericCharacters(std::string_view typed);

} // namespace brevanto
