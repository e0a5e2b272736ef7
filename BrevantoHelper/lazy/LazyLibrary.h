#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace brevanto {

// A shared library opened on the first call that needs it, so that a helper that never uses a
// feature never maps the library and everything it pulls in. A library that cannot be opened
// answers as if its service were unreachable, and is tried again on a use after kRetryAfter:
// the cause may pass (no descriptor left, a package being upgraded). The failure is logged
// once, and an open after it once more.
class LazyLibrary {
public:
    static constexpr std::chrono::seconds kRetryAfter{5};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Hooks {
        // Whether the library may be opened now (one it depends on is there); checked first.
        std::function<bool()> needs;
        // Called once, with the handle, when the library opens; symbols come from dlsym.
        std::function<void(void* handle)> opened;
        // Default: the steady clock.
        Clock now;
    };

    // `soname` as the dynamic loader searches for it; `feature` names what needs it in the log.
    LazyLibrary(std::string soname, std::string feature, Hooks hooks = {});
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Opens the library on first use, or again once kRetryAfter has passed since it failed.
    // False when it is not open.
    bool available();
    // The address of `name`, or nullptr when the library or the symbol is missing (logged once).
    void* symbol(const char* name);
    // The same, kept in `cache` once found, so that later calls cost one load.
    void* symbol(const char* name, std::atomic<void*>& cache) {
        if (void* found = cache.load(std::memory_order_acquire)) return found;
        void* found = symbol(name);
        if (found) cache.store(found, std::memory_order_release);
        return found;
    }

private:
    std::string soname_;
    std::string feature_;
    Hooks hooks_;
    std::atomic<void*> handle_{nullptr};
    std::mutex lock_;
    bool failed_ = false;  // the last try, at failedAt_
    bool logged_ = false;  // that it could not be opened
    std::chrono::steady_clock::time_point failedAt_{};
    std::set<std::string> missingSymbols_;  // logged
};

}  // namespace brevanto
