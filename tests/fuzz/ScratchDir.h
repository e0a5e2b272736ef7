// A folder of the fuzz target's own, on a memory file system where there is one, emptied
// before every input and removed when the process ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzCheck.h"

inline const std::filesystem::path& fuzzScratchDir() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path(ec).string();
        std::string name = base + "/brevanto-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(name.data()) != nullptr, "no scratch folder");
        // Kept apart from `dir`, which may be destroyed before the exit handler runs.
        static const std::string* const kept = new std::string(name);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*kept, ignored);
        });
        return std::filesystem::path(name);
    }();
    return dir;
}

inline void emptyFuzzScratchDir() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fuzzScratchDir(), ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

inline void writeFuzzFile(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write the scratch file");
    if (size > 0) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size, "short write of the scratch file");
    std::fclose(f);
}
