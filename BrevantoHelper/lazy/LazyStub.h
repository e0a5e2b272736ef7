// Defines a C function of a lazily opened library under its own name: the first call that finds
// it keeps it, later calls go straight to it; while the library is missing, the call answers
// `failure` (and a later call tries the library again).
// Include in a file whose library headers are read under hidden visibility, so the stubs serve
// only this program and the library's own calls never come back through them.
#pragma once

#include <atomic>

#include "lazy/LazyLibrary.h"

#define BREVANTO_LAZY_STUB(library, result, name, parameters, arguments, failure)           \
    extern "C" result name parameters {                                                      \
        static std::atomic<void*> cached{nullptr};                                           \
        const auto target = reinterpret_cast<decltype(&name)>((library).symbol(#name, cached)); \
        if (!target) return failure;                                                         \
        return target arguments;                                                             \
    }
