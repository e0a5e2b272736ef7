/*
 * Wraps POSIX file calls so that callers see whole results or a failure. Reading loops until end
 * of file, and replacing a file writes a temporary through writeAll before renaming it into place.
 * Descriptors opened here are close-on-exec and are closed on the way out.
 */
#include "support/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brevanto {

// On a failure midway, bytes already appended stay in out.
ReadOutcome readWholeFile(const std::filesystem::path& file, std::string& out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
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
        // Steps past what was accepted: if 4096 of 10000 bytes went out, the next write starts
        // there with 5904 left.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

int replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
    std::string name = file.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    // The sync comes before the rename so the new name cannot reach the disk ahead of its
    // contents; fchmod sets the mode regardless of the umask.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // Saved now because close and unlink may overwrite errno.
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(name.c_str(), file.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(name.c_str());
        return error != 0 ? error : EIO;
    }
    // Makes the rename itself durable.
    const std::filesystem::path folder = file.parent_path();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

}  // namespace brevanto
