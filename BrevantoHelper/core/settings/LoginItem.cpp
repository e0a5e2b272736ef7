/*
 * Turns the start at login on by writing a desktop entry and off by deleting it, and learns the
 * current state by reading that file again rather than from a remembered flag. The entry's Exec
 * line is built from the program path given to the constructor, which passes through two layers of
 * escaping. A static helper derives such a path from the /proc/self/exe link and takes off the
 * kernel's mark for a replaced file. Errors go back as text, and none means success.
 */
#include "core/settings/LoginItem.h"
#include "support/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/Paths.h"

namespace brevanto {

namespace {

std::string errnoText(int code) {
    // The GNU strerror_r may return a fixed string and leave `buffer` untouched, so its return
    // value is what counts.
    char buffer[256] = {};
    return strerror_r(code, buffer, sizeof buffer);
}


}  // namespace

AutostartLoginItem::AutostartLoginItem(std::filesystem::path entry, std::string executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::string AutostartLoginItem::runningExecutable() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink neither terminates the text nor reports truncation: a full buffer may hold a cut
    // path, so 4096 bytes count as unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    return executableFromLink(path);
}

std::string AutostartLoginItem::executableFromLink(const std::string& target) {
    static constexpr std::string_view kDeleted = " (deleted)";
    // The mark is 10 characters long; a text no longer than that would leave no path once the mark
    // is cut off.
    if (target.size() <= kDeleted.size() || target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0) {
        return target;
    }
    // A file really named so is the running binary itself when it is there.
    struct stat named {};
    // Through the /proc link, stat reaches the running binary even when its name is gone; equal
    // device and inode numbers mean the same file.
    struct stat running {};
    if (::stat(target.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
        named.st_dev == running.st_dev && named.st_ino == running.st_ino) {
        return target;
    }
    return target.substr(0, target.size() - kDeleted.size());
}

// For /a$b the first pass gives "/a\$b" with its quotes, and the second doubles the backslash:
// "/a\\$b". A backslash in the path itself ends up as four.
std::string AutostartLoginItem::execValue(const std::string& executable) {
    // First the Exec quoting: inside double quotes, " ` $ and \ take a backslash.
    std::string quoted = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Then the escapes of a string value, which readers undo first, and %% for a literal % so
    // that no field code is expanded.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            case '%': value += "%%"; break;
            default: value += c;
        }
    }
    return value;
}

std::string AutostartLoginItem::entryText(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brevanto\n"
           "Exec=" +
           execValue(executable) +
           "\n"
           "Icon=brevanto-helper\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

ErrorText AutostartLoginItem::registerItem() {
    // An empty path, which runningExecutable returns on failure, would give an entry that starts
    // nothing, so no file is written.
    if (executable_.empty()) return std::string("the helper's own program file is unknown");
    Paths::makeFolder(entry_.parent_path());

    if (const int error = replaceFileAtomically(entry_, entryText(executable_), 0644)) return errnoText(error);
    return std::nullopt;
}

ErrorText AutostartLoginItem::unregisterItem() {
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return errnoText(errno);
    return std::nullopt;
}

bool AutostartLoginItem::enabled() const { return entryEnabled(entry_); }

bool AutostartLoginItem::entryEnabled(const std::filesystem::path& entry) {
    if (entry.empty()) return false;
    std::string text;
    switch (readWholeFile(entry, text)) {
        case ReadOutcome::read: break;
        case ReadOutcome::missing:
        case ReadOutcome::failed: return false;
    }
    std::error_code error;
    // A link to /dev/null reads as an empty text without an error; this test keeps it from
    // counting as enabled.
    if (!std::filesystem::is_regular_file(entry, error)) return false;

    // Hidden=true in the [Desktop Entry] group means the user deleted the entry; the same key
    // in another group (an action's) says nothing about it.
    bool inMainGroup = false;
    std::size_t start = 0;
    // The last line may lack its newline: `end` is then the text's size and `start` goes one past
    // it, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(equals + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
        // The first match settles it; a later Hidden=false does not undo it.
        if (key == "Hidden" && value == "true") return false;
    }
    return true;
}

}  // namespace brevanto
