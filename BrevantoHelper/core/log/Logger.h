#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/Executor.h"

namespace brevanto {

// One plain-text log file: each message becomes one line "<local ISO 8601 time> <message>\n",
// appended on a serial queue. Before a line would take the file past `sizeLimit` bytes, the file
// is moved to "<file>.old" (replacing the older copy) and a new one is started. Nothing here
// ever reports a failure: a line that cannot be written is lost.
class Logger {
public:
    static constexpr std::uint64_t sizeLimit = 5'242'880;

    // `queue` runs every file operation; its wall clock stamps the lines.
    Logger(std::filesystem::path file, ExecutorPtr queue);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Any thread. Stamps the line now and appends it on the queue; never blocks on the file.
    void log(std::string_view message);

    // Waits at most `timeout` until the lines logged before this call have been handled.
    // False on timeout, and at once when called from the queue itself (it would wait for itself).
    bool flush(Duration timeout);

    const std::filesystem::path& file() const { return file_; }
    std::filesystem::path oldFile() const;
    const ExecutorPtr& queue() const { return queue_; }

private:
    struct State;

    std::filesystem::path file_;
    ExecutorPtr queue_;
    std::shared_ptr<State> state_;
};

// "2026-01-31T14:05:09.123+01:00": local time with milliseconds and the zone offset, "Z" for a
// zero offset. Independent of the locale.
std::string logTimestamp(WallTime time);

}  // namespace brevanto
