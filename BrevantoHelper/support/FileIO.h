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

// Replaces `file` with `bytes` so that a crash leaves the old file or the new one, never half
// of one: a temporary "<file>.tmp-XXXXXX" beside it with `mode`, fsync, rename, then an fsync
// of the folder. The folder must exist. Returns 0, or the errno of the step that failed (the
// temporary file is then removed).
int replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode);

}  // namespace brevanto
