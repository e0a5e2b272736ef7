// OpenSSL contexts for TLS with pre-shared keys, and the PSK callbacks.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "link/AsioNetwork.h"
#include "link/LinkError.h"

namespace brevanto {

namespace {

int sessionIndex() {
    // Asked again while OpenSSL cannot give one (its library may load later).
    static std::atomic<int> index{-1};
    static std::mutex making;
    if (const int known = index.load(std::memory_order_acquire); known >= 0) return known;
    std::lock_guard guard(making);
    if (index.load(std::memory_order_relaxed) < 0) {
        index.store(SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr), std::memory_order_release);
    }
    return index.load(std::memory_order_relaxed);
}

TLSSession* sessionOf(SSL* ssl) { return static_cast<TLSSession*>(SSL_get_ex_data(ssl, sessionIndex())); }

// Server side: the peer names its identity; an unknown one (0 bytes) aborts the handshake.
// Under TLS 1.3 SSL_get_psk_identity() stays empty, so the identity is recorded here.
unsigned int serverPSK(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPSKLength) {
    TLSSession* session = sessionOf(ssl);
    if (!session || !session->keys || !identity) return 0;
    const std::string_view name(identity);
    for (const PresharedKey& k : *session->keys) {
        if (k.identity != name) continue;
        const auto bytes = k.key.bytes();
        if (bytes.empty() || bytes.size() > maxPSKLength) return 0;
        std::memcpy(psk, bytes.data(), bytes.size());
        session->identity = k.identity;
        session->hasIdentity = true;
        return static_cast<unsigned int>(bytes.size());
    }
    // Kept for the owner, who may learn of the phone's key late (a keyring read again).
    session->unknownIdentity = std::string(name.substr(0, 256));
    session->hasUnknownIdentity = true;
    return 0;
}

// Client side: our one identity and key; the server gives no hint.
unsigned int clientPSK(SSL* ssl, const char* /*hint*/, char* identity, unsigned int maxIdentityLength,
                       unsigned char* psk, unsigned int maxPSKLength) {
    TLSSession* session = sessionOf(ssl);
    if (!session || !session->keys || session->keys->empty()) return 0;
    const PresharedKey& k = session->keys->front();
    const auto bytes = k.key.bytes();
    if (k.identity.find('\0') != std::string::npos || k.identity.size() + 1 > maxIdentityLength) return 0;
    if (bytes.empty() || bytes.size() > maxPSKLength) return 0;
    std::memcpy(identity, k.identity.c_str(), k.identity.size() + 1);
    std::memcpy(psk, bytes.data(), bytes.size());
    session->identity = k.identity;
    session->hasIdentity = true;
    return static_cast<unsigned int>(bytes.size());
}

LinkError openSSLError(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return LinkError::network(std::make_error_code(std::errc::invalid_argument), std::string(what) + ": " + buf);
}

}  // namespace

SSLContextPtr makeSSLContext(TLSVariant variant, bool server) {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!raw) throw openSSLError("SSL_CTX_new");
    SSLContextPtr ctx(raw, SSL_CTX_free);

    const int version = variant == TLSVariant::tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    if (!SSL_CTX_set_min_proto_version(raw, version) || !SSL_CTX_set_max_proto_version(raw, version)) {
        throw openSSLError("TLS version");
    }
    // The TLS 1.2 list only; TLS 1.3 keeps the library's own suites.
    if (variant == TLSVariant::tls12EcdhePsk && !SSL_CTX_set_cipher_list(raw, "ECDHE-PSK-CHACHA20-POLY1305")) {
        throw openSSLError("cipher suite");
    }
    if (variant == TLSVariant::tls12Psk && !SSL_CTX_set_cipher_list(raw, "PSK-AES128-GCM-SHA256")) {
        throw openSSLError("cipher suite");
    }
    // Possession of the key is the whole authentication: no resumption, no renegotiation.
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_num_tickets(raw, 0);
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    if (server) {
        SSL_CTX_set_psk_server_callback(raw, serverPSK);
    } else {
        SSL_CTX_set_psk_client_callback(raw, clientPSK);
    }
    return ctx;
}

void attachTLSSession(SSL* ssl, TLSSession* session) { SSL_set_ex_data(ssl, sessionIndex(), session); }

}  // namespace brevanto
