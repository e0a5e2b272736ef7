/*
 * Answers questions about the host name, the system version and the login item from small text
 * files and system calls. readAssignment does the parsing for the first two; nothing is cached, so
 * an edited file shows at the next call.
 */
#include "platform/linux/LinuxSystemInfo.h"

#include "core/settings/LoginItem.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace brevanto {

namespace {

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Undoes the quoting that os-release and machine-info allow: one pair of single or double
// quotes, and backslash escapes inside double quotes.
std::string unquote(const std::string& value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            // Skipping the backslash keeps the character after it: "a\"b" gives a"b. The bound
            // keeps the closing quote out, so a lone backslash just before it stays as it is.
            if (value[i] == '\\' && i + 2 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return value;
}

}  // namespace

std::optional<std::string> LinuxSystemInfo::readAssignment(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // Split at the first equals sign, so KEY=a=b has the value a=b.
        const auto equals = line.find('=');
        if (equals == std::string::npos || trim(line.substr(0, equals)) != key) continue;
        return unquote(trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

std::optional<std::string> LinuxSystemInfo::localizedHostName() const {
    // An empty pretty name counts as none and falls through to the kernel's host name.
    if (auto pretty = readAssignment(files_.machineInfo, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return pretty;
    // Zeroed and passed one byte short, because gethostname need not terminate a name it cuts off.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return std::string(name);
    return std::nullopt;
}

std::string LinuxSystemInfo::operatingSystemVersion() const {
    std::string text = readAssignment(files_.osRelease, "PRETTY_NAME").value_or("Linux");
    utsname info{};
    if (uname(&info) == 0) text += std::string(" ") + info.release;
    return text;
}

bool LinuxSystemInfo::loginItemEnabled() const { return AutostartLoginItem::entryEnabled(files_.autostartEntry); }

}  // namespace brevanto
