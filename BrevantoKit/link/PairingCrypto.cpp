/*
 * Wraps OpenSSL for pairing: random nonces, hashing, key derivation, message authentication and
 * X25519 key agreement. A key pair is generated or rebuilt from its private bytes, sharedSecret()
 * combines it with the peer's public key, and the result is a SymmetricKey that hkdfSha256() can
 * take as input. OpenSSL failures surface as CryptoError through fail(), which reads the thread's
 * error queue, so each step clears that queue first. A peer key that is refused throws
 * PairingError instead, and a failing random source ends the process.
 */
#include "link/PairingCrypto.h"

#include "link/PairingConstants.h"
#include "link/PairingError.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace brevanto {

namespace {

// These deleters let the handles below be released on each path, also when fail() throws halfway
// through a function.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct KdfFree { void operator()(EVP_KDF* p) const { EVP_KDF_free(p); } };
struct KdfCtxFree { void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL wants a valid pointer even for zero bytes.
const unsigned char* ptr(pairing::ByteView v) {
    static const unsigned char empty = 0;
    return v.empty() ? &empty : v.data();
}

// Throws the error of the call that just failed. The queue is cleared before
// every step, so what is left on it belongs to this call.
[[noreturn]] void fail(const char* call) {
    // Takes the newest entry of the queue. When the queue is empty or the code has no text, the
    // message falls back to the name of the call.
    const unsigned long e = ERR_peek_last_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    std::string text = reason != nullptr ? std::string(reason) : std::string(call) + " failed";
    ERR_clear_error();
    throw CryptoError(text);
}

// Wipes a stack buffer that held secret bytes.
template <std::size_t N>
struct SecretBuffer {
    std::array<unsigned char, N> bytes{};
    // Runs during unwinding too, so a fail() after the buffer was filled still wipes it.
    ~SecretBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Bytes rawPublicKey(EVP_PKEY* key) {
    Bytes out(pairing::keySize);
    std::size_t len = out.size();
    ERR_clear_error();
    // The length goes in as the buffer's capacity and comes back as the bytes written, hence the
    // second check.
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != pairing::keySize)
        fail("EVP_PKEY_get_raw_public_key");
    return out;
}

} // namespace

namespace pairing {

Bytes randomNonce() {
    Bytes out(nonceSize);
    // The kernel's generator, as for keys: it does not depend on the crypto library loading.
    for (std::size_t done = 0; done < out.size();) {
        // May deliver fewer bytes than asked for, so the loop continues behind those already
        // written: after 20 of 32, the next call asks for 12 at offset 20.
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        // A signal before any byte arrived is no failure; the same request is made again.
        if (got < 0 && errno == EINTR) continue;
        // No exception here: a caller that caught one could go on with a nonce that is still
        // partly zeros.
        if (got <= 0) std::abort();
        done += static_cast<std::size_t>(got);
    }
    return out;
}

Bytes sha256(ByteView data) {
    Bytes out(digestSize);
    unsigned int len = 0;
    ERR_clear_error();
    if (EVP_Digest(ptr(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != digestSize)
        fail("EVP_Digest");
    return out;
}

// Extracts and expands in one derivation, with SHA-256 as the hash, and returns `length` bytes.
// The same key, salt, info and length give the same result, which is how two ends arrive at equal
// keys.
SymmetricKey hkdfSha256(const SymmetricKey& inputKey, ByteView salt, ByteView info, std::size_t length) {
    ERR_clear_error();
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        fail("EVP_KDF_fetch");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        fail("EVP_KDF_CTX_new");

    // A writable array because the parameter constructor takes a non-const char pointer. The
    // parameters only point at their data, so this array and the key, salt and info must stay
    // alive until the derivation is done.
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker. Another parameter needs a larger array.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
        const_cast<unsigned char*>(ptr(inputKey.bytes())), inputKey.size());
    // An absent salt is HKDF's zero-length salt.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
            const_cast<unsigned char*>(salt.data()), salt.size());
    // Leaving out an empty info means the same to HKDF as passing zero bytes.
    if (!info.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
            const_cast<unsigned char*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();

    // At least one byte is allocated, so a length of 0 still has a real buffer behind it.
    std::unique_ptr<unsigned char[]> out(new unsigned char[length == 0 ? 1 : length]);
    if (EVP_KDF_derive(ctx.get(), out.get(), length, params) != 1) {
        // Must come before fail(), which does not return; the plain array has no destructor that
        // would wipe it.
        OPENSSL_cleanse(out.get(), length);
        fail("EVP_KDF_derive");
    }
    // The key is built from the buffer before the buffer is wiped.
    SymmetricKey key(ByteView(out.get(), length));
    OPENSSL_cleanse(out.get(), length);
    return key;
}

Bytes hmacSha256(const SymmetricKey& key, ByteView data) {
    Bytes out(digestSize);
    std::size_t len = 0;
    ERR_clear_error();
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, ptr(key.bytes()), key.size(), ptr(data),
                  data.size(), out.data(), out.size(), &len) == nullptr
        || len != digestSize)
        fail("EVP_Q_mac");
    return out;
}

// The time taken is independent of the contents only for inputs of equal length; different lengths
// return at once. Two empty inputs are equal.
bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace pairing

X25519KeyPair X25519KeyPair::generate() {
    ERR_clear_error();
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key)
        fail("EVP_PKEY_Q_keygen");
    SecretBuffer<pairing::keySize> raw;
    std::size_t len = raw.bytes.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), raw.bytes.data(), &len) != 1 || len != pairing::keySize)
        fail("EVP_PKEY_get_raw_private_key");
    // The private half comes from the wiped stack buffer, the public half is read from the same
    // OpenSSL key, so the two belong together.
    return X25519KeyPair(SymmetricKey(raw.bytes), rawPublicKey(key.get()));
}

// The public key is computed from the private one, so callers need to keep only the private bytes.
// A wrong length throws CryptoError.
X25519KeyPair X25519KeyPair::fromPrivateKey(pairing::ByteView raw) {
    ERR_clear_error();
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ptr(raw), raw.size()));
    if (!key)
        fail("EVP_PKEY_new_raw_private_key");
    return X25519KeyPair(SymmetricKey(raw), rawPublicKey(key.get()));
}

SymmetricKey X25519KeyPair::sharedSecret(pairing::ByteView peerPublicKey) const {
    ERR_clear_error();
    // The library accepts exactly 32 raw bytes and nothing else.
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ptr(peerPublicKey), peerPublicKey.size()));
    if (!peer) {
        // The peer's bytes are outside input, so their refusal gets an error kind of its own. The
        // queue is emptied because fail(), which would do it, is not used here.
        ERR_clear_error();
        throw PairingError(PairingError::Kind::badKey);
    }

    ERR_clear_error();
    // The OpenSSL key is rebuilt from the stored bytes on each call, so one pair can derive with
    // several peers.
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ptr(privateKey_.bytes()), privateKey_.size()));
    if (!own)
        fail("EVP_PKEY_new_raw_private_key");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx)
        fail("EVP_PKEY_CTX_new_from_pkey");

    ERR_clear_error();
    if (EVP_PKEY_derive_init(ctx.get()) <= 0)
        fail("EVP_PKEY_derive_init");
    ERR_clear_error();
    // The context must be initialised for derivation before it takes a peer, and needs the peer
    // before it can derive.
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0)
        fail("EVP_PKEY_derive_set_peer");
    // set_peer may succeed yet leave an error behind (an all-zero key); only
    // the derivation's own failure counts.
    ERR_clear_error();
    SecretBuffer<pairing::keySize> secret;
    std::size_t len = secret.bytes.size();
    if (EVP_PKEY_derive(ctx.get(), secret.bytes.data(), &len) <= 0 || len != pairing::keySize)
        fail("EVP_PKEY_derive");
    // Returns the raw X25519 output, not yet passed through a key derivation.
    return SymmetricKey(secret.bytes);
}

} // namespace brevanto
