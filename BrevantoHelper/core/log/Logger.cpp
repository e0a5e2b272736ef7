#include "core/log/Logger.h"
#include "support/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <future>

#include "support/Paths.h"

namespace brevanto {
namespace {

// Appends `value` as decimal, zero-padded to `width` digits.
void appendPadded(std::string& out, long long value, int width) {
    char digits[24];
    const bool negative = value < 0;
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, negative ? -value : value);
    (void)ec;
    const int length = static_cast<int>(end - digits);
    if (negative) out.push_back('-');
    for (int i = length; i < width; ++i) out.push_back('0');
    out.append(digits, end);
}


}  // namespace

std::string logTimestamp(WallTime time) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    long long secs = ms / 1000;
    long long millis = ms % 1000;
    if (millis < 0) {
        millis += 1000;
        secs -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
    if (!localtime_r(&t, &local)) gmtime_r(&t, &local);

    std::string out;
    out.reserve(32);
    appendPadded(out, local.tm_year + 1900LL, 4);
    out.push_back('-');
    appendPadded(out, local.tm_mon + 1, 2);
    out.push_back('-');
    appendPadded(out, local.tm_mday, 2);
    out.push_back('T');
    appendPadded(out, local.tm_hour, 2);
    out.push_back(':');
    appendPadded(out, local.tm_min, 2);
    out.push_back(':');
    appendPadded(out, local.tm_sec, 2);
    out.push_back('.');
    appendPadded(out, millis, 3);

    // Offsets with seconds (old local mean times) are written to the minute.
    const long offsetMinutes = local.tm_gmtoff / 60;
    if (offsetMinutes == 0) {
        out.push_back('Z');
    } else {
        const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        out.push_back(offsetMinutes < 0 ? '-' : '+');
        appendPadded(out, magnitude / 60, 2);
        out.push_back(':');
        appendPadded(out, magnitude % 60, 2);
    }
    return out;
}

// The file's state; touched only on the logger's queue.
struct Logger::State {
    std::filesystem::path file;
    std::filesystem::path old;
    int fd = -1;
    std::uint64_t size = 0;  // as far as this process knows: the end at opening plus every line since

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    bool open() {
        Paths::makeFolder(file.parent_path());
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // Also narrows a file that some earlier run or tool left readable by others.
        ::fchmod(fd, 0600);
        const off_t end = ::lseek(fd, 0, SEEK_END);
        size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        return true;
    }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void append(const std::string& line) {
        if (fd < 0 && !open()) return;
        const std::uint64_t n = line.size();
        // An empty file has nothing to keep: moving it aside would only destroy the older copy.
        if (size + n > sizeLimit && size > 0) {
            close();
            ::unlink(old.c_str());
            ::rename(file.c_str(), old.c_str());
            if (!open()) return;
        }
        (void)writeAll(fd, line);  // the log cannot report its own failures
        size += n;
    }
};

Logger::Logger(std::filesystem::path file, ExecutorPtr queue)
    : file_(std::move(file)), queue_(std::move(queue)), state_(std::make_shared<State>()) {
    state_->file = file_;
    state_->old = oldFile();
}

// Jobs still queued hold the state, so they finish (or are dropped with the queue) safely.
Logger::~Logger() = default;

std::filesystem::path Logger::oldFile() const {
    std::filesystem::path old = file_;
    old += ".old";
    return old;
}

void Logger::log(std::string_view message) {
    try {
        std::string line = logTimestamp(queue_->wallNow());
        line.reserve(line.size() + message.size() + 2);
        line.push_back(' ');
        line.append(message);
        line.push_back('\n');
        queue_->post([state = state_, line = std::move(line)] { state->append(line); });
    } catch (...) {
        // Out of memory: the line is lost, the caller goes on.
    }
}

bool Logger::flush(Duration timeout) {
    if (queue_->isCurrent()) return false;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    queue_->post([done] { done->set_value(); });
    return finished.wait_for(timeout) == std::future_status::ready;
}

}  // namespace brevanto
