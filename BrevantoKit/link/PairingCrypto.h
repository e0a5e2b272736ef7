#pragma once

// The primitives the pairing protocol is built from, over OpenSSL's libcrypto.
// Library failures are thrown as `CryptoError` with the library's own text.

#include "link/SymmetricKey.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brevanto {

namespace pairing {

using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 32 bytes from the system's secure random source. Aborts when the source
// fails: there is no safe way to go on without it.
Bytes randomNonce();

Bytes sha256(ByteView data);

// RFC 5869 with SHA-256.
SymmetricKey hkdfSha256(const SymmetricKey& inputKey, ByteView salt, ByteView info, std::size_t length);

Bytes hmacSha256(const SymmetricKey& key, ByteView data);

// Length check, then CRYPTO_memcmp: the time does not depend on where the
// bytes differ.
bool constantTimeEqual(ByteView a, ByteView b);

} // namespace pairing

// An X25519 key pair. The private half is kept as a wiped-on-destruction raw
// key, so the pair copies like a plain value.
class X25519KeyPair {
public:
    static X25519KeyPair generate();
    // A fixed private key (32 raw bytes), for known-answer tests. Throws
    // CryptoError when the library refuses it.
    static X25519KeyPair fromPrivateKey(pairing::ByteView raw);

    const Bytes& publicKey() const { return publicKey_; }   // 32 raw bytes

    // Key agreement with a peer's raw public key: throws PairingError badKey
    // when the bytes are no X25519 public key (not 32 bytes), and CryptoError
    // when the agreement itself fails (an all-zero key, for instance).
    SymmetricKey sharedSecret(pairing::ByteView peerPublicKey) const;

private:
    X25519KeyPair(SymmetricKey privateKey, Bytes publicKey)
        : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)) {}

    SymmetricKey privateKey_;
    Bytes publicKey_;
};

} // namespace brevanto
