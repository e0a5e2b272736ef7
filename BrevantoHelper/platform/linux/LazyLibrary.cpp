#include "platform/linux/LazyLibrary.h"

#include <dlfcn.h>

#include <utility>

#include "core/log/Log.h"

namespace brevanto {

LazyLibrary::LazyLibrary(std::string soname, std::string feature)
    : soname_(std::move(soname)), feature_(std::move(feature)) {}

bool LazyLibrary::available() {
    std::call_once(opened_, [this] {
        // Local: the stubs that forward to it stay the only way in, and nothing else binds to it.
        handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = dlerror();
            log("[helper] " + feature_ + " not available: " + (why ? std::string(why) : "cannot load " + soname_));
        }
    });
    return handle_ != nullptr;
}

void* LazyLibrary::symbol(const char* name) {
    if (!available()) return nullptr;
    void* address = dlsym(handle_, name);
    if (!address) log("[helper] " + feature_ + " not available: " + soname_ + " has no " + name);
    return address;
}

}  // namespace brevanto
