/*
 * Turns a file URL into a path and reads that file into memory, within a size limit. localPath()
 * checks and decodes the text without touching the disk; readLocalArtwork() then opens the path
 * and does its checks on the open descriptor. A failure at either stage gives none, while an empty
 * regular file gives an empty vector.
 */
#include "platform/LocalArtwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brevanto {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The absolute path a file URL names; none for anything that is not a plain local file URL.
std::optional<std::string> localPath(const std::string& url) {
    const std::string scheme = "file://";
    if (url.size() <= scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != scheme[i]) return std::nullopt;
    }
    const std::size_t slash = url.find('/', scheme.size());
    if (slash == std::string::npos) return std::nullopt;
    const std::string host = url.substr(scheme.size(), slash - scheme.size());
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string path;
    for (std::size_t i = slash; i < url.size(); ++i) {
        const char c = url[i];
        if (c == '?' || c == '#') return std::nullopt;  // not part of a file's name
        if (c != '%') {
            path += c;
            continue;
        }
        // Both digits must exist: a URL ending in "%4" is refused here, before url[i + 2] is read.
        if (i + 2 >= url.size()) return std::nullopt;
        const int high = hexValue(url[i + 1]);
        const int low = hexValue(url[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A.
        const char decoded = static_cast<char>(high * 16 + low);
        if (decoded == '\0') return std::nullopt;
        path += decoded;
        i += 2;
    }
    return path;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> readLocalArtwork(const std::string& url, std::size_t limit) {
    const auto path = localPath(url);
    if (!path) return std::nullopt;
    // Non-blocking, so that opening a FIFO never waits for a writer.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // Asking the descriptor, not the path, means the file checked is the one read, even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte came, so it is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        // A file that grows while it is read is still held to the limit.
        if (bytes.size() + static_cast<std::size_t>(got) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return bytes;
}

}  // namespace brevanto
