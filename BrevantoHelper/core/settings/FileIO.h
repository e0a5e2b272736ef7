#pragma once

// Whole-file reads and whole-buffer writes on descriptors, retried across EINTR.

#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto {

enum class ReadOutcome { read, missing, failed };

// Appends the file's bytes to `out`.
ReadOutcome readWholeFile(const std::filesystem::path& file, std::string& out);

// Writes every byte or reports false; partial writes are continued.
bool writeAll(int fd, std::string_view bytes);

}  // namespace brevanto
