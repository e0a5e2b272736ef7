#pragma once

#include <mutex>
#include <string>

namespace brevanto {

// A shared library opened on the first call that needs it, so that a helper that never uses a
// feature never maps the library and everything it pulls in. A library that cannot be opened
// is logged once and stays closed: its feature then answers as if its service were
// unreachable.
class LazyLibrary {
public:
    // `soname` as the dynamic loader searches for it; `feature` names what needs it in the log.
    LazyLibrary(std::string soname, std::string feature);
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Opens the library on first use. False when it cannot be opened.
    bool available();
    // The address of `name`, or nullptr when the library or the symbol is missing (logged).
    void* symbol(const char* name);

private:
    std::string soname_;
    std::string feature_;
    std::once_flag opened_;
    void* handle_ = nullptr;
};

}  // namespace brevanto
