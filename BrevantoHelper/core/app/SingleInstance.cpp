#include "core/app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/FileIO.h"
#include "support/Paths.h"

namespace brevanto {

namespace {

std::optional<pid_t> readPid(int fd) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return std::nullopt;
    long value = 0;
    const char* end = buffer + n;
    auto [stop, error] = std::from_chars(buffer, end, value);
    if (error != std::errc() || stop == buffer || value <= 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::string errnoText(int code) {
    char buffer[256] = {};
    return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

SingleInstance::Outcome SingleInstance::acquire(const std::filesystem::path& file) {
    Outcome outcome;
    Paths::makeFolder(file.parent_path());
    // Close-on-exec: tools the helper starts must not keep the lock after it ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        outcome.problem = file.string() + ": " + errnoText(errno);
        return outcome;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            outcome.problem = file.string() + ": " + errnoText(errno);
            ::close(fd);
            return outcome;
        }
        // The holder writes its pid right after it locks; give it a moment to do so.
        for (int attempt = 0; attempt < 20 && !outcome.holder; ++attempt) {
            outcome.holder = readPid(fd);
            if (!outcome.holder) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
        return outcome;
    }
    outcome.acquired = true;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)writeAll(fd, pid);
    // The descriptor stays open, and the lock held, until the process ends.
    return outcome;
}

std::string SingleInstance::alreadyRunning(const std::optional<pid_t>& holder) {
    if (!holder) return "already running";
    return "already running (pid " + std::to_string(*holder) + ")";
}

}  // namespace brevanto
