/*
 * Runs the helper's half as three steps, each gated by what the earlier ones stored. The start
 * fills device_, the reveal needs it and fills secrets_, and the confirm needs both and changes
 * neither. Since nothing resets these fields, one object serves one pairing.
 */
#include "link/PairingResponder.h"

#include "link/PairingConstants.h"
#include "link/PairingError.h"

namespace brevanto {

PairingResponder::PairingResponder(std::string helperID, std::string helperName)
    : PairingResponder(std::move(helperID), std::move(helperName), X25519KeyPair::generate(), pairing::randomNonce()) {}

PairingResponder::PairingResponder(std::string helperID, std::string helperName, X25519KeyPair keyPair, Bytes nonce)
    : helperID_(std::move(helperID)),
      helperName_(std::move(helperName)),
      keyPair_(std::move(keyPair)),
      nonce_(std::move(nonce)) {}

PairingMessage PairingResponder::handleStart(const PairingMessage& message) {
    const auto* s = message.get<PairingMessage::start>();
    // A second start would replace the stored commitment after our key and nonce had gone out in
    // the offer, so the first one stands.
    if (s == nullptr || device_)
        throw PairingError(PairingError::Kind::outOfOrder);
    device_ = Device{s->deviceID, s->deviceName, s->commitment};
    return {PairingMessage::offer{helperID_, helperName_, keyPair_.publicKey(), nonce_}};
}

PairingCode PairingResponder::handleReveal(const PairingMessage& message) {
    const auto* r = message.get<PairingMessage::reveal>();
    if (r == nullptr || !device_ || secrets_)
        throw PairingError(PairingError::Kind::outOfOrder);

    // The commitment comes first: the phone's key is not touched until it is
    // known to be the one committed to before our offer was seen.
    Bytes committed = r->publicKey;
    committed.insert(committed.end(), r->nonce.begin(), r->nonce.end());
    // The commitment's length is not checked in handleStart(); one that is not 32 bytes fails
    // here, on the length check.
    if (!pairing::constantTimeEqual(pairing::sha256(committed), device_->commitment))
        throw PairingError(PairingError::Kind::commitmentMismatch);

    SymmetricKey shared = keyPair_.sharedSecret(r->publicKey);
    // The device slots take the phone's values from the message and the helper slots our own, so
    // both ends hash the same transcript.
    PairingSecrets secrets = PairingSecrets::derive(shared, device_->id, helperID_, r->publicKey, r->nonce,
                                                    keyPair_.publicKey(), nonce_);
    // Stored last: if the agreement or derivation throws, secrets_ stays empty and the step still
    // counts as not done.
    secrets_ = std::move(secrets);
    return secrets_->code;
}

PairingResponder::Confirmation PairingResponder::handleConfirm(const PairingMessage& message) const {
    const auto* c = message.get<PairingMessage::confirm>();
    if (c == nullptr || !secrets_ || !device_)
        throw PairingError(PairingError::Kind::outOfOrder);
    // The incoming value is checked under the phone's role tag, while the reply below is made
    // under the helper's, matching what finish() expects.
    if (!pairing::constantTimeEqual(c->mac, secrets_->mac(pairing::deviceRoleTag)))
        throw PairingError(PairingError::Kind::badConfirmation);
    return Confirmation{{PairingMessage::accepted{secrets_->mac(pairing::macRoleTag)}},
                        PairingResult{device_->id, device_->name, secrets_->psk}};
}

std::optional<std::string> PairingResponder::deviceName() const {
    if (!device_)
        return std::nullopt;
    return device_->name;
}

} // namespace brevanto
