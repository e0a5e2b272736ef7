// libcurl, opened on the first download: it brings GnuTLS, Kerberos, LDAP, SSH and more, which
// a helper that never fetches a cover should not map. Without it every download fails.
#pragma GCC visibility push(hidden)
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#pragma GCC visibility pop

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdint>

#include "lazy/LazyStub.h"

namespace {

brevanto::LazyLibrary& curlLibrary() {
    // libcurl's set-up also sets up the OpenSSL it brings, the one TLS uses, with an exit handler
    // that would run before the network thread's stop (registered at start) and free what its
    // connections still use. OpenSSL takes only its first set-up's choice: made here without one.
    static brevanto::LazyLibrary library("libcurl.so.4", "downloads (libcurl)", [] {
        brevanto::LazyLibrary::Hooks hooks;
        hooks.opened = [](void*) {
            if (void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD)) {
                using Init = int (*)(std::uint64_t, const void*);
                if (auto init = reinterpret_cast<Init>(dlsym(crypto, "OPENSSL_init_crypto"))) init(OPENSSL_INIT_NO_ATEXIT, nullptr);
                dlclose(crypto);
            }
        };
        return hooks;
    }());
    return library;
}

}  // namespace

BREVANTO_LAZY_STUB(curlLibrary(), CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
BREVANTO_LAZY_STUB(curlLibrary(), CURL*, curl_easy_init, (void), (), nullptr)
BREVANTO_LAZY_STUB(curlLibrary(), void, curl_easy_cleanup, (CURL * curl), (curl), )
BREVANTO_LAZY_STUB(curlLibrary(), CURLcode, curl_easy_perform, (CURL * curl), (curl), CURLE_FAILED_INIT)
BREVANTO_LAZY_STUB(curlLibrary(), CURLU*, curl_url, (void), (), nullptr)
BREVANTO_LAZY_STUB(curlLibrary(), void, curl_url_cleanup, (CURLU * handle), (handle), )
BREVANTO_LAZY_STUB(curlLibrary(), CURLUcode, curl_url_set,
                   (CURLU * handle, CURLUPart what, const char* part, unsigned int flags),
                   (handle, what, part, flags), CURLUE_OUT_OF_MEMORY)

extern "C" const char* curl_easy_strerror(CURLcode code) {
    static std::atomic<void*> cached{nullptr};
    const auto target = reinterpret_cast<decltype(&curl_easy_strerror)>(curlLibrary().symbol("curl_easy_strerror", cached));
    return target ? target(code) : "libcurl is not available";
}

// The variadic calls pass on their one argument with the type that the option's number
// announces, as libcurl reads it.
// The last named parameter is libcurl's enum, an int in its C interface, as in its own
// definitions: clang's warning about promotion does not apply to that ABI.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    static std::atomic<void*> cached{nullptr};
    const auto target = reinterpret_cast<decltype(&curl_easy_setopt)>(curlLibrary().symbol("curl_easy_setopt", cached));
    if (!target) return CURLE_FAILED_INIT;
    std::va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = target(curl, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = target(curl, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = target(curl, option, va_arg(arguments, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = target(curl, option, va_arg(arguments, curl_off_t));
    } else {
        result = target(curl, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    static std::atomic<void*> cached{nullptr};
    const auto target = reinterpret_cast<decltype(&curl_easy_getinfo)>(curlLibrary().symbol("curl_easy_getinfo", cached));
    if (!target) return CURLE_FAILED_INIT;
    std::va_list arguments;
    va_start(arguments, info);
    // Every kind of information is written through a pointer.
    const CURLcode result = target(curl, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}
