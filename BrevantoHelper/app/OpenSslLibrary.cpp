// libssl and libcrypto, opened when TLS or pairing first needs them: an idle helper that no
// phone has reached yet keeps neither their relocations nor OpenSSL's set-up resident. Built
// into the executable only (tests link OpenSSL directly), ahead of the kit's archives, so every
// call of the kit binds here and the linker drops both libraries from the start-up list.
// The C library first: <openssl/bio.h> brings in <stdio.h>, whose functions must not be
// declared hidden here (an optimised build then refuses the executable's snprintf calls).
#include <cstdio>

#pragma GCC visibility push(hidden)
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#pragma GCC visibility pop

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lazy/LazyStub.h"

namespace {

// What asked for OpenSSL's set-up before it was loaded: applied when it is.
std::atomic<std::uint64_t> gInitOptions{0};
// Set at the end of the opened hook below and not cleared afterwards. OPENSSL_init_crypto and
// CONF_modules_unload read it to tell whether there is a loaded library to act on, or whether they
// can answer without opening one.
std::atomic<bool> gCryptoOpen{false};

// The one libcrypto object that all the stubs for that library share. As a local static it is
// built on the first call, and C++ lets only one thread build it while others wait. The lambda is
// called on the spot to supply the hooks.
brevanto::LazyLibrary& cryptoLibrary() {
    // Set up with no exit handler: the network thread stops at exit before anything of
    // OpenSSL's goes away, and a library loaded late would otherwise clean up first.
    static brevanto::LazyLibrary library("libcrypto.so.3", "TLS and pairing (libcrypto)", [] {
        brevanto::LazyLibrary::Hooks hooks;
        hooks.opened = [](void* handle) {
            using Init = int (*)(std::uint64_t, const OPENSSL_INIT_SETTINGS*);
            // Fetched from the handle with dlsym, because calling it by name would reach the stub
            // further down. With gCryptoOpen still false, that stub would only record the options
            // and return 1, and the real set-up would not run.
            if (auto init = reinterpret_cast<Init>(dlsym(handle, "OPENSSL_init_crypto"))) {
                // Earlier calls have gathered their bits by OR: options 0x2 and then 0x4 leave
                // 0x6, and OpenSSL gets 0x6 with OPENSSL_INIT_NO_ATEXIT added. This has to precede
                // other libcrypto calls, since OpenSSL otherwise sets itself up with its defaults,
                // exit handler included, on the first call that needs it.
                init(gInitOptions.load() | OPENSSL_INIT_NO_ATEXIT, nullptr);
            }
            gCryptoOpen = true;
        };
        return hooks;
    }());
    return library;
}

brevanto::LazyLibrary& sslLibrary() {
    // libcrypto first, so that it is set up as above before libssl can pull it in.
    static brevanto::LazyLibrary library("libssl.so.3", "TLS (libssl)", [] {
        brevanto::LazyLibrary::Hooks hooks;
        // libssl is linked against libcrypto, so opening it first would bring libcrypto in without
        // the opened hook above having run. The recorded options and OPENSSL_INIT_NO_ATEXIT would
        // then not be in place when libssl starts to use it.
        hooks.needs = [] { return cryptoLibrary().available(); };
        return hooks;
    }());
    return library;
}

// A symbol looked up on each call until one is found, then kept.
template <class F>
F lazy(brevanto::LazyLibrary& library, std::atomic<void*>& cache, const char* name) {
    // The cache holds a single address, so each caller passes a static of its own; one shared by
    // two names would hand the second caller the first one's function. Callers take F from the
    // header's declaration, which keeps the cast in step with the signature. A null address stays
    // null, and callers test for it.
    return reinterpret_cast<F>(library.symbol(name, cache));
}

}  // namespace

// Start-up only records the options; the first real use loads the library with them.
extern "C" int OPENSSL_init_crypto(std::uint64_t options, const OPENSSL_INIT_SETTINGS* settings) {
    // Until libcrypto is open the bits are only added to gInitOptions, and 1, OpenSSL's success
    // value, lets the caller carry on. The settings pointer is not kept, and the opened hook
    // passes null in its place. Afterwards calls go to the real function.
    if (!gCryptoOpen) {
        gInitOptions |= options;
        return 1;
    }
    static std::atomic<void*> cached{nullptr};
    const auto target = lazy<decltype(&OPENSSL_init_crypto)>(cryptoLibrary(), cached, "OPENSSL_init_crypto");
    // The flag is added here too, so that a forwarded call does not ask for the exit handler that
    // the opened hook left out. If the symbol cannot be found the answer is 0, OpenSSL's value for
    // failure.
    return target ? target(options | OPENSSL_INIT_NO_ATEXIT, settings) : 0;
}

// Clearing and comparing secrets never wait for, or depend on, the library.
extern "C" void OPENSSL_cleanse(void* data, size_t length) {
    // Volatile makes each write count as visible behaviour. With a plain pointer an optimiser may
    // drop the loop when the buffer is freed or goes out of scope right after, and the secret
    // would stay in memory. A length of 0 writes nothing.
    auto* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) bytes[i] = 0;
}

// The result is 0 exactly when all bytes match, which includes a length of 0. Another value only
// means different: unlike memcmp it gives no order.
extern "C" int CRYPTO_memcmp(const void* a, const void* b, size_t length) {
    const auto* x = static_cast<const volatile unsigned char*>(a);
    const auto* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    // Each XOR is 0 for equal bytes, and OR keeps every bit that differed. Comparing 12 34 with 12
    // 35 (hex) gives 00, then 01, so 1 is returned. There is no early exit: stopping at the first
    // difference would let the running time tell how many leading bytes were right.
    for (size_t i = 0; i < length; ++i) difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference;
}

// Unloading the configuration of a library that was never loaded is nothing to do.
extern "C" void CONF_modules_unload(int all) {
    // Without this test the lookup below would open libcrypto, with its whole set-up, just to
    // unload its configuration.
    if (!gCryptoOpen) return;
    static std::atomic<void*> cached{nullptr};
    const auto target = lazy<decltype(&CONF_modules_unload)>(cryptoLibrary(), cached, "CONF_modules_unload");
    if (target) target(all);
}

extern "C" void ERR_error_string_n(unsigned long code, char* text, size_t length) {
    static std::atomic<void*> cached{nullptr};
    const auto target = lazy<decltype(&ERR_error_string_n)>(cryptoLibrary(), cached, "ERR_error_string_n");
    if (target) return target(code, text, length);
    // snprintf cuts the text to the buffer and ends it with a null, which needs at least one byte,
    // so a length of 0 leaves the buffer alone. The code is padded to eight hex digits: 0x1A gives
    // "error:0000001A:OpenSSL is not available".
    if (length > 0) std::snprintf(text, length, "error:%08lX:OpenSSL is not available", code);
}

// Only key types without further arguments are asked for (X25519).
extern "C" EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* context, const char* properties, const char* type, ...) {
    static std::atomic<void*> cached{nullptr};
    const auto target = lazy<decltype(&EVP_PKEY_Q_keygen)>(cryptoLibrary(), cached, "EVP_PKEY_Q_keygen");
    // A variadic function cannot pass its unnamed arguments on as such, so the call stops at type.
    // A type that reads more, such as RSA with its key size, would pick up arguments that were not
    // given. Null is OpenSSL's own failure answer.
    return target ? target(context, properties, type) : nullptr;
}

extern "C" int SSL_get_error(const SSL* ssl, int result) {
    static std::atomic<void*> cached{nullptr};
    const auto target = lazy<decltype(&SSL_get_error)>(sslLibrary(), cached, "SSL_get_error");
    // This is asked after SSL_do_handshake, SSL_read or SSL_write, whose stubs answer -1 without
    // the library. SSL_ERROR_SSL marks that as fatal; 0 would be SSL_ERROR_NONE, and a want-read
    // or want-write answer would invite another try.
    return target ? target(ssl, result) : SSL_ERROR_SSL;
}

// Each line gives the library that exports the function, its return type, name, parameters, the
// same parameters as arguments, and the answer without the library. The brackets keep a list's
// commas within one macro argument, and void functions leave the answer empty. The answers follow
// OpenSSL's failure values: commonly 0 or null, but -1 for the index functions, where 0 may be a
// real index, and for handshake, read, write and shutdown. An empty OSSL_PARAM has a null key,
// which ends a parameter list.
BREVANTO_LAZY_STUB(cryptoLibrary(), void, BIO_clear_flags, (BIO* b, int flags), (b, flags), )
BREVANTO_LAZY_STUB(cryptoLibrary(), long, BIO_ctrl, (BIO* bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), size_t, BIO_ctrl_pending, (BIO* b), (b), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, BIO_free, (BIO* a), (a), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), void*, BIO_get_data, (BIO* a), (a), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, BIO_get_new_index, (), (), -1)
BREVANTO_LAZY_STUB(cryptoLibrary(), BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, BIO_meth_set_create, (BIO_METHOD* biom, int (*create)(BIO*)), (biom, create), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, BIO_meth_set_ctrl, (BIO_METHOD* biom, long (*ctrl)(BIO*, int, long, void*)), (biom, ctrl), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, BIO_meth_set_write, (BIO_METHOD* biom, int (*write)(BIO*, const char*, int)), (biom, write), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), BIO*, BIO_new, (const BIO_METHOD* type), (type), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), const BIO_METHOD*, BIO_s_mem, (), (), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), void, BIO_set_data, (BIO* a, void* ptr), (a, ptr), )
BREVANTO_LAZY_STUB(cryptoLibrary(), void, BIO_set_flags, (BIO* b, int flags), (b, flags), )
BREVANTO_LAZY_STUB(cryptoLibrary(), void, BIO_set_init, (BIO* a, int init), (a, init), )
BREVANTO_LAZY_STUB(cryptoLibrary(), int, BIO_write, (BIO* b, const void* data, int dlen), (b, data, dlen), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, CRYPTO_get_ex_new_index, (int class_index, long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func, CRYPTO_EX_free* free_func), (class_index, argl, argp, new_func, dup_func, free_func), -1)
BREVANTO_LAZY_STUB(cryptoLibrary(), void, ERR_clear_error, (), (), )
BREVANTO_LAZY_STUB(cryptoLibrary(), unsigned long, ERR_get_error, (), (), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), unsigned long, ERR_peek_error, (), (), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), const char*, ERR_lib_error_string, (unsigned long e), (e), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), unsigned long, ERR_peek_last_error, (), (), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, EVP_Digest, (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl), (data, count, md, size, type, impl), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), void, EVP_KDF_CTX_free, (EVP_KDF_CTX* ctx), (ctx), )
BREVANTO_LAZY_STUB(cryptoLibrary(), EVP_KDF_CTX*, EVP_KDF_CTX_new, (EVP_KDF* kdf), (kdf), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, EVP_KDF_derive, (EVP_KDF_CTX* ctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]), (ctx, key, keylen, params), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), EVP_KDF*, EVP_KDF_fetch, (OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties), (libctx, algorithm, properties), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), void, EVP_KDF_free, (EVP_KDF* kdf), (kdf), )
BREVANTO_LAZY_STUB(cryptoLibrary(), void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX* ctx), (ctx), )
BREVANTO_LAZY_STUB(cryptoLibrary(), EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_pkey, (OSSL_LIB_CTX* libctx, EVP_PKEY* pkey, const char* propquery), (libctx, pkey, propquery), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, EVP_PKEY_derive, (EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen), (ctx, key, keylen), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, EVP_PKEY_derive_init, (EVP_PKEY_CTX* ctx), (ctx), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, EVP_PKEY_derive_set_peer, (EVP_PKEY_CTX* ctx, EVP_PKEY* peer), (ctx, peer), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), void, EVP_PKEY_free, (EVP_PKEY* pkey), (pkey), )
BREVANTO_LAZY_STUB(cryptoLibrary(), int, EVP_PKEY_get_raw_private_key, (const EVP_PKEY* pkey, unsigned char* priv, size_t* len), (pkey, priv, len), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, EVP_PKEY_get_raw_public_key, (const EVP_PKEY* pkey, unsigned char* pub, size_t* len), (pkey, pub, len), 0)
BREVANTO_LAZY_STUB(cryptoLibrary(), EVP_PKEY*, EVP_PKEY_new_raw_private_key, (int type, ENGINE* e, const unsigned char* priv, size_t len), (type, e, priv, len), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), EVP_PKEY*, EVP_PKEY_new_raw_public_key, (int type, ENGINE* e, const unsigned char* pub, size_t len), (type, e, pub, len), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), unsigned char*, EVP_Q_mac, (OSSL_LIB_CTX* libctx, const char* name, const char* propq, const char* subalg, const OSSL_PARAM* params, const void* key, size_t keylen, const unsigned char* data, size_t datalen, unsigned char* out, size_t outsize, size_t* outlen), (libctx, name, propq, subalg, params, key, keylen, data, datalen, out, outsize, outlen), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), const EVP_MD*, EVP_sha256, (), (), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)
BREVANTO_LAZY_STUB(sslLibrary(), uint16_t, SSL_CIPHER_get_protocol_id, (const SSL_CIPHER* c), (c), 0)
BREVANTO_LAZY_STUB(sslLibrary(), long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)
BREVANTO_LAZY_STUB(sslLibrary(), void, SSL_CTX_free, (SSL_CTX* ctx), (ctx), )
BREVANTO_LAZY_STUB(sslLibrary(), SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth), nullptr)
BREVANTO_LAZY_STUB(sslLibrary(), int, SSL_CTX_set_cipher_list, (SSL_CTX* ctx, const char* str), (ctx, str), 0)
BREVANTO_LAZY_STUB(sslLibrary(), int, SSL_CTX_set_num_tickets, (SSL_CTX* ctx, size_t num_tickets), (ctx, num_tickets), 0)
BREVANTO_LAZY_STUB(sslLibrary(), uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op), 0)
BREVANTO_LAZY_STUB(sslLibrary(), void, SSL_CTX_set_psk_client_callback, (SSL_CTX* ctx, SSL_psk_client_cb_func cb), (ctx, cb), )
BREVANTO_LAZY_STUB(sslLibrary(), void, SSL_CTX_set_psk_server_callback, (SSL_CTX* ctx, SSL_psk_server_cb_func cb), (ctx, cb), )
BREVANTO_LAZY_STUB(sslLibrary(), void, SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback), )
BREVANTO_LAZY_STUB(sslLibrary(), long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg), 0)
BREVANTO_LAZY_STUB(sslLibrary(), int, SSL_do_handshake, (SSL* s), (s), -1)
BREVANTO_LAZY_STUB(sslLibrary(), void, SSL_free, (SSL* ssl), (ssl), )
BREVANTO_LAZY_STUB(sslLibrary(), const SSL_CIPHER*, SSL_get_current_cipher, (const SSL* s), (s), nullptr)
BREVANTO_LAZY_STUB(sslLibrary(), void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx), nullptr)
BREVANTO_LAZY_STUB(sslLibrary(), int, SSL_has_pending, (const SSL* s), (s), 0)
BREVANTO_LAZY_STUB(sslLibrary(), SSL*, SSL_new, (SSL_CTX* ctx), (ctx), nullptr)
BREVANTO_LAZY_STUB(sslLibrary(), int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num), -1)
BREVANTO_LAZY_STUB(sslLibrary(), void, SSL_set_accept_state, (SSL* s), (s), )
BREVANTO_LAZY_STUB(sslLibrary(), void, SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio), )
BREVANTO_LAZY_STUB(sslLibrary(), void, SSL_set_connect_state, (SSL* s), (s), )
BREVANTO_LAZY_STUB(sslLibrary(), int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data), 0)
BREVANTO_LAZY_STUB(sslLibrary(), void, SSL_set_read_ahead, (SSL* s, int yes), (s, yes), )
BREVANTO_LAZY_STUB(sslLibrary(), int, SSL_shutdown, (SSL* s), (s), -1)
BREVANTO_LAZY_STUB(sslLibrary(), int, SSL_version, (const SSL* ssl), (ssl), 0)
BREVANTO_LAZY_STUB(sslLibrary(), int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num), -1)
BREVANTO_LAZY_STUB(sslLibrary(), const SSL_METHOD*, TLS_client_method, (), (), nullptr)
BREVANTO_LAZY_STUB(sslLibrary(), const SSL_METHOD*, TLS_server_method, (), (), nullptr)
BREVANTO_LAZY_STUB(cryptoLibrary(), OSSL_PARAM, OSSL_PARAM_construct_end, (), (), OSSL_PARAM{})
BREVANTO_LAZY_STUB(cryptoLibrary(), OSSL_PARAM, OSSL_PARAM_construct_octet_string, (const char* key, void* buffer, size_t size), (key, buffer, size), OSSL_PARAM{})
BREVANTO_LAZY_STUB(cryptoLibrary(), OSSL_PARAM, OSSL_PARAM_construct_utf8_string, (const char* key, char* buffer, size_t size), (key, buffer, size), OSSL_PARAM{})
