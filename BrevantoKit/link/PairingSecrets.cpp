/*
 * Turns the key agreement and both ends' ids, keys and nonces into the shared secrets. derive()
 * hashes the contributions into a transcript, and that hash then feeds both keys, the code and
 * mac(), so ends that saw different values do not agree on any of them.
 */
#include "link/PairingSecrets.h"

#include "link/PairingConstants.h"
#include "link/PairingCrypto.h"

namespace brevanto {

namespace {

// Writes the length as four big-endian bytes before the data: 300 bytes give 00 00 01 2C. Without
// it, the ids "ab", "c" and "a", "bc" would add identical bytes.
void appendField(Bytes& out, std::span<const std::uint8_t> field) {
    const auto n = static_cast<std::uint32_t>(field.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), field.begin(), field.end());
}

} // namespace

PairingSecrets PairingSecrets::derive(const SymmetricKey& sharedSecret, std::string_view deviceID,
                                      std::string_view helperID, std::span<const std::uint8_t> devicePublicKey,
                                      std::span<const std::uint8_t> deviceNonce,
                                      std::span<const std::uint8_t> helperPublicKey,
                                      std::span<const std::uint8_t> helperNonce) {
    using namespace pairing;

    Bytes input(transcriptLabel.begin(), transcriptLabel.end());
    // The order of the fields is part of the protocol; both ends must keep it.
    appendField(input, asBytes(deviceID));
    appendField(input, asBytes(helperID));
    appendField(input, devicePublicKey);
    appendField(input, deviceNonce);
    appendField(input, helperPublicKey);
    appendField(input, helperNonce);

    PairingSecrets s;
    s.transcript = sha256(input);
    // Secret and salt are the same for both keys; only the label separates psk from confirmKey.
    s.psk = hkdfSha256(sharedSecret, s.transcript, asBytes(pskLabel), keySize);
    s.confirmKey = hkdfSha256(sharedSecret, s.transcript, asBytes(confirmLabel), keySize);

    Bytes codeInput = s.transcript;
    codeInput.insert(codeInput.end(), codeTag.begin(), codeTag.end());
    s.code = PairingCode::fromDigest(sha256(codeInput));
    return s;
}

Bytes PairingSecrets::mac(std::string_view roleTag) const {
    Bytes input(roleTag.begin(), roleTag.end());
    input.insert(input.end(), transcript.begin(), transcript.end());
    return pairing::hmacSha256(confirmKey, input);
}

} // namespace brevanto
