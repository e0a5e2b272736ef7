#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/settings/UserDefaults.h"
#include "runtime/Executor.h"

namespace brevanto {

// User defaults kept in one JSON object file ($XDG_CONFIG_HOME/Brevanto/defaults.json), read
// once when made and written through on every change: a temporary file in the same folder,
// fsync, then rename over the old one, mode 0600, so a crash leaves either the old or the new
// file and never a half-written one. Keys this program does not know are kept as they are.
//
// With a writer queue the writes leave the caller's thread: each change is in memory at once,
// and the queue writes the latest values in the order of the changes; flush() waits for them.
// A write that fails is logged (once for each new reason) and the values stay in memory.
//
// A file that does not parse as a JSON object is moved aside ("defaults.json.corrupt", or
// ".corrupt.1" and on when that name is taken) and the store starts empty. It is never
// overwritten: that would silently give the helper a new "helperID". When it cannot be moved
// aside, or cannot be read at all, changes are kept in memory only. Both are logged.
class UserDefaultsFile final : public UserDefaults {
public:
    using LogLine = std::function<void(const std::string& line)>;

    // `writer` null: each change is written on the caller's thread before it returns.
    // `log` unset: the helper's log.
    explicit UserDefaultsFile(std::filesystem::path file, ExecutorPtr writer = nullptr, LogLine log = {});
    ~UserDefaultsFile() override;

    std::optional<Value> value(std::string_view key) const override;
    // True when the change was written (no writer queue) or is on its way to the file.
    bool setValue(std::string_view key, Value value) override;
    bool remove(std::string_view key) override;
    bool lostEarlierValues() const override;

    // Waits at most `timeout` until every change made so far has been written (or has failed).
    bool flush(Duration timeout);

    const std::filesystem::path& file() const { return file_; }
    // False when changes stay in memory because the file found at start could not be read or
    // moved aside.
    bool writable() const;
    // Where an unreadable file was moved at start, if that happened.
    std::optional<std::filesystem::path> movedAside() const;

    struct Impl;

private:
    std::filesystem::path file_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace brevanto
