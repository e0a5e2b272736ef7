/*
 * Reads a file to its end into a string and writes a buffer to an open descriptor, carrying on
 * after interrupted or short system calls.
 */
#include "core/settings/FileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brevanto {

ReadOutcome readWholeFile(const std::filesystem::path& file, std::string& out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Only ENOENT counts as missing; a refused permission, for example, is a failure.
    if (fd < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            // Bytes read before the error stay in `out`, so the outcome must be checked first.
            return ReadOutcome::failed;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ReadOutcome::read;
}

bool writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write, say 3 of 10 bytes, the next call sends the other 7.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace brevanto
