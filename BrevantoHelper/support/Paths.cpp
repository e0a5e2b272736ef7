/*
 * Turns environment variables into the folders and file names the helper uses, and creates missing
 * folders. resolve() settles the home folder first, because the three fallback folders are built
 * on it; the name methods then only append to the stored results. current() does this once per
 * process, so later changes to the environment have no effect on it. Only makeFolder() creates
 * anything on disk.
 */
#include "support/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace brevanto {
namespace {

namespace fs = std::filesystem;

fs::path passwordHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when the system states no limit; 16384 is then just a starting size.
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. From 16384 bytes, six doublings reach the 1 MiB cap;
        // ERANGE at that size falls through to "/".
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && found && found->pw_dir && found->pw_dir[0] != '\0') return fs::path(found->pw_dir);
        // No home at all: paths under "/" fail to open, which every user of them tolerates.
        return fs::path("/");
    }
}

fs::path baseFolder(const Paths::Getenv& getenv, const char* name, const fs::path& fallback) {
    const char* value = getenv(name);
    // The XDG rules treat a relative value as invalid, like an unset one.
    if (value && value[0] == '/') return fs::path(value);
    return fallback;
}

}  // namespace

Paths::Paths(fs::path home, fs::path stateHome, fs::path configHome, fs::path dataHome)
    : home_(std::move(home)),
      stateHome_(std::move(stateHome)),
      configHome_(std::move(configHome)),
      dataHome_(std::move(dataHome)) {}

Paths Paths::resolve(const Getenv& getenv) {
    const char* homeValue = getenv("HOME");
    const fs::path home = (homeValue && homeValue[0] != '\0') ? fs::path(homeValue) : passwordHome();
    return Paths(home, baseFolder(getenv, "XDG_STATE_HOME", home / ".local" / "state"),
                 baseFolder(getenv, "XDG_CONFIG_HOME", home / ".config"),
                 baseFolder(getenv, "XDG_DATA_HOME", home / ".local" / "share"));
}

const Paths& Paths::current() {
    // Never destroyed: the log queue may still use it while the process exits.
    static const Paths* paths = new Paths(resolve([](const char* name) { return std::getenv(name); }));
    return *paths;
}

fs::path Paths::logFolder() const { return stateHome_ / "Brevanto"; }
fs::path Paths::logFile() const { return logFolder() / "helper.log"; }
fs::path Paths::defaultsFile() const { return configHome_ / "Brevanto" / "defaults.json"; }
fs::path Paths::lockFile() const { return configHome_ / "Brevanto" / "helper.lock"; }
fs::path Paths::legacyDevicesFile() const { return dataHome_ / "Brevanto" / "helper-devices.json"; }
fs::path Paths::autostartFile() const { return configHome_ / "autostart" / "brevanto-helper.desktop"; }

bool Paths::makeFolder(const fs::path& folder) {
    if (folder.empty()) return false;
    struct stat info{};
    // stat() follows links, so a link to a folder counts as one. Anything else under this name
    // gives false.
    if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    const fs::path parent = folder.parent_path();
    // Parents come first: with only /a present, /a/b/c makes /a/b, then /a/b/c. "/" is its own
    // parent, which the comparison catches to end the recursion.
    if (!parent.empty() && parent != folder && !makeFolder(parent)) return false;
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    // Someone else may have made it in the meantime.
    return errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace brevanto
