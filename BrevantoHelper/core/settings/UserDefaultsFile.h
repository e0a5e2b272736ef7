#pragma once

#include <filesystem>
#include <memory>

#include "core/settings/UserDefaults.h"

namespace brevanto {

// User defaults kept in one JSON object file ($XDG_CONFIG_HOME/Brevanto/defaults.json), read
// once when made and written through on every change: a temporary file in the same folder,
// fsync, then rename over the old one, mode 0600, so a crash leaves either the old or the new
// file and never a half-written one. Keys this program does not know are kept as they are.
//
// A file that does not parse as a JSON object is moved aside ("defaults.json.corrupt", or
// ".corrupt.1" and on when that name is taken) and the store starts empty. It is never
// overwritten: that would silently give the helper a new "helperID". When it cannot be moved
// aside, or cannot be read at all, changes are kept in memory only.
class UserDefaultsFile final : public UserDefaults {
public:
    explicit UserDefaultsFile(std::filesystem::path file);
    ~UserDefaultsFile() override;

    std::optional<Value> value(std::string_view key) const override;
    bool setValue(std::string_view key, Value value) override;
    bool remove(std::string_view key) override;

    const std::filesystem::path& file() const { return file_; }
    // False when changes stay in memory because the file found at start could not be read or
    // moved aside.
    bool writable() const;
    // Where an unreadable file was moved at start, if that happened.
    std::optional<std::filesystem::path> movedAside() const;

private:
    struct Impl;
    std::filesystem::path file_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
