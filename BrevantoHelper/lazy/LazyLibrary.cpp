/*
 * Opens a shared library on demand and hands out addresses from it. symbol() goes through
 * available(), which costs one atomic load once the handle is set; before that, lock_ lets one
 * thread at a time try and guards the failure state. Nothing here closes the handle, so found
 * addresses stay usable.
 */
#include "lazy/LazyLibrary.h"

#include <dlfcn.h>

#include <utility>

#include "core/log/Log.h"

namespace brevanto {

LazyLibrary::LazyLibrary(std::string soname, std::string feature, Hooks hooks)
    : soname_(std::move(soname)), feature_(std::move(feature)), hooks_(std::move(hooks)) {
    if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
}

bool LazyLibrary::available() {
    if (handle_.load(std::memory_order_acquire)) return true;
    std::lock_guard guard(lock_);
    if (handle_.load(std::memory_order_relaxed)) return true;
    const auto now = hooks_.now();
    // A failure at 10 s answers false without a dlopen until 15 s, when 5 < 5 no longer holds.
    if (failed_ && now - failedAt_ < kRetryAfter) return false;
    if (hooks_.needs && !hooks_.needs()) {
        failed_ = true;  // what it needs says why
        failedAt_ = now;
        return false;
    }
    // Local: the stubs that forward to it stay the only way in, and nothing else binds to it.
    void* handle = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        if (!logged_) log("[helper] " + feature_ + " not available: " + (why ? std::string(why) : "cannot load " + soname_));
        logged_ = true;
        failed_ = true;
        failedAt_ = now;
        return false;
    }
    // Runs before the handle is published, so no other thread uses the library first. lock_ is
    // held: the hook must not call available() or symbol() on this object.
    if (hooks_.opened) hooks_.opened(handle);
    if (logged_) log("[helper] " + feature_ + " available again");
    failed_ = false;
    handle_.store(handle, std::memory_order_release);
    return true;
}

void* LazyLibrary::symbol(const char* name) {
    if (!available()) return nullptr;
    void* address = dlsym(handle_.load(std::memory_order_acquire), name);
    if (!address) {
        std::lock_guard guard(lock_);
        if (missingSymbols_.insert(name).second) {
            log("[helper] " + feature_ + " not available: " + soname_ + " has no " + name);
        }
    }
    return address;
}

}  // namespace brevanto
