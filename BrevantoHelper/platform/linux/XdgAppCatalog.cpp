#include "platform/linux/XdgAppCatalog.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <unordered_set>
#include <system_error>

#include "platform/ProcessLauncher.h"
#include "platform/TrimmedText.h"
#include "platform/linux/SvgImage.h"

namespace brevanto {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kLargestEntry = 1024 * 1024;
constexpr std::uintmax_t kLargestIcon = 16 * 1024 * 1024;
constexpr int kLargestIconEdge = 1024;

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The string escapes of desktop entry values; any other backslash pair is left for the list
// and Exec rules to read.
std::string unescaped(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[i + 1]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += value[i + 1];
                break;
        }
        ++i;
    }
    return out;
}

std::optional<std::string> readSmallFile(const fs::path& file, std::uintmax_t largest) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    const auto size = fs::file_size(file, error);
    if (error || size > largest) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One read of the size found; a file that shrank meanwhile gives what it still holds.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::vector<std::string> listed(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The entries of one applications folder as (id, file): its own and those one folder down.
std::vector<std::pair<std::string, fs::path>> entriesOf(const fs::path& applications) {
    std::vector<std::pair<std::string, fs::path>> entries;
    for (const auto& name : listed(applications)) {
        if (name.starts_with('.')) continue;
        if (endsWith(name, ".desktop")) {
            entries.emplace_back(name, applications / name);
            continue;
        }
        for (const auto& inner : listed(applications / name)) {
            if (endsWith(inner, ".desktop")) entries.emplace_back(name + "-" + inner, applications / name / inner);
        }
    }
    return entries;
}

bool executableFound(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const std::string path = envText("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find(':', start), path.size());
        const std::string folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        if (::access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// An entry that stands for an app that can be started: type Application, not deleted, and
// its TryExec (when it names one) present.
bool startable(const DesktopEntry& entry) {
    if (entry.value("Type") != "Application" || entry.flag("Hidden")) return false;
    if (const auto tryExec = entry.value("TryExec"); tryExec && !executableFound(*tryExec)) return false;
    return true;
}

// Tells whether anything in the watched folders changed since they were watched. When inotify
// or one of its watches is not to be had, it always says so: the folders are then scanned on
// every use, never answered from a list that may be stale.
class FolderWatch {
public:
    FolderWatch() = default;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    ~FolderWatch() { stop(); }

    // Watches `folders` anew: each one that exists with its sub-folders and, for its own
    // removal or replacement, its parent for its name; for one that does not exist yet, its
    // nearest existing ancestor for the name of the next folder down.
    void watch(const std::vector<fs::path>& folders) {
        stop();
        changed_ = false;
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            changed_ = true;
            return;
        }
        std::error_code error;
        for (const auto& folder : folders) {
            if (fs::is_directory(folder, error)) {
                add(folder, kInside, {});
                add(folder.parent_path(), kNamed, folder.filename().string());
                for (const auto& name : listed(folder)) {
                    if (!name.starts_with('.') && fs::is_directory(folder / name, error)) add(folder / name, kInside, {});
                }
                continue;
            }
            fs::path missing = folder;
            fs::path parent = folder.parent_path();
            while (!fs::is_directory(parent, error) && parent != parent.parent_path()) {
                missing = parent;
                parent = parent.parent_path();
            }
            add(parent, kNamed, missing.filename().string());
        }
    }

    bool changed() {
        if (changed_ || fd_ < 0) return true;
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) break;
            if (got <= 0) {
                changed_ = true;
                break;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    changed_ = true;
                    continue;
                }
                const auto filter = filters_.find(event->wd);
                if (filter == filters_.end()) continue;
                if (filter->second.all || (event->len > 0 && filter->second.names.count(event->name))) changed_ = true;
            }
        }
        return changed_;
    }

private:
    static constexpr std::uint32_t kNamed =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    static constexpr std::uint32_t kInside = kNamed | IN_CLOSE_WRITE | IN_MODIFY;

    struct Filter {
        bool all = false;  // any event counts, else only those naming one of `names`
        std::set<std::string> names;
    };

    void add(const fs::path& folder, std::uint32_t mask, const std::string& name) {
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), mask | IN_MASK_ADD);
        if (wd < 0) {
            changed_ = true;
            return;
        }
        Filter& filter = filters_[wd];
        if (name.empty()) {
            filter.all = true;
        } else {
            filter.names.insert(name);
        }
    }

    void stop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        filters_.clear();
    }

    int fd_ = -1;
    bool changed_ = true;
    std::map<int, Filter> filters_;
};

// A shown entry as scanned; whether its TryExec is present and its name in the user's locale
// are decided on each use, as they depend on more than the folders.
struct ScannedApp {
    fs::path path;
    std::string id;
    std::optional<std::string> tryExec;
    DesktopEntry names;  // the entry's "Name" keys
};

// The shown entries of `folders` in scanning order, each entry read once; what hides an entry
// is what bundleIdentifier tells.
std::vector<ScannedApp> scanApps(const std::vector<fs::path>& folders) {
    std::vector<std::unordered_set<std::string>> ids(folders.size());
    std::vector<fs::path> candidates;
    for (std::size_t k = 0; k < folders.size(); ++k) {
        AppCatalog::forEachEntry({folders[k], true}, ".desktop",
                                 [&](const fs::path& path, const std::string& id, bool inUtilities) {
                                     ids[k].insert(id);
                                     if (!inUtilities) candidates.push_back(path);
                                 });
    }
    std::vector<ScannedApp> apps;
    for (const auto& path : candidates) {
        const fs::path parent = path.parent_path();
        for (std::size_t i = 0; i < folders.size(); ++i) {
            if (parent != folders[i] && parent.parent_path() != folders[i]) continue;
            const auto id = XdgAppCatalog::desktopFileID(folders[i], path);
            // An earlier folder's file of this id decides, also when it hides the app.
            if (!id || std::any_of(ids.begin(), ids.begin() + static_cast<long>(i),
                                   [&](const auto& earlier) { return earlier.count(*id) > 0; })) {
                break;
            }
            auto entry = DesktopEntry::read(path);
            if (!entry || entry->value("Type") != "Application" || entry->flag("Hidden") || entry->flag("NoDisplay") ||
                !entry->command()) {
                break;
            }
            ScannedApp app{path, *id, entry->value("TryExec"), {}};
            for (auto& [key, value] : entry->values) {
                if (key == "Name" || key.starts_with("Name[")) app.names.values.emplace(key, std::move(value));
            }
            apps.push_back(std::move(app));
            break;
        }
    }
    return apps;
}

}  // namespace

struct XdgAppCatalog::Scanned {
    std::mutex mutex;
    bool done = false;
    std::vector<fs::path> folders;  // the applications folders `apps` come from
    std::vector<ScannedApp> apps;
    FolderWatch watch;
    std::size_t scans = 0;
};

DesktopEntry DesktopEntry::parse(const std::string& text) {
    DesktopEntry entry;
    bool inMain = false;
    bool seenMain = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Only the first [Desktop Entry] group counts; actions and other groups are skipped.
            inMain = !seenMain && line == "[Desktop Entry]";
            seenMain = seenMain || inMain;
            continue;
        }
        if (!inMain) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key(trimmed(std::string_view(line).substr(0, equals), " \t"));
        if (key.empty() || entry.values.count(key)) continue;
        std::string value = line.substr(equals + 1);
        value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
        entry.values.emplace(key, unescaped(value));
    }
    return entry;
}

std::optional<DesktopEntry> DesktopEntry::read(const fs::path& file) {
    const auto text = readSmallFile(file, kLargestEntry);
    if (!text) return std::nullopt;
    return parse(*text);
}

std::optional<std::string> DesktopEntry::value(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

bool DesktopEntry::flag(const std::string& key) const { return value(key) == "true"; }

std::optional<std::string> DesktopEntry::localized(const std::string& key) const {
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = envText(name);
        if (!locale.empty()) break;
    }
    // lang_COUNTRY.ENCODING@MODIFIER, looked up as lang_COUNTRY@MODIFIER, lang_COUNTRY,
    // lang@MODIFIER, lang.
    std::string modifier;
    if (const auto at = locale.find('@'); at != std::string::npos) {
        modifier = locale.substr(at);
        locale.erase(at);
    }
    if (const auto dot = locale.find('.'); dot != std::string::npos) locale.erase(dot);
    if (!locale.empty() && locale != "C" && locale != "POSIX") {
        const std::string lang = locale.substr(0, locale.find('_'));
        std::vector<std::string> candidates;
        if (!modifier.empty()) candidates.push_back(locale + modifier);
        candidates.push_back(locale);
        if (!modifier.empty() && lang != locale) candidates.push_back(lang + modifier);
        if (lang != locale) candidates.push_back(lang);
        for (const auto& candidate : candidates) {
            if (auto found = value(key + "[" + candidate + "]")) return found;
        }
    }
    return value(key);
}

std::optional<std::vector<std::string>> DesktopEntry::splitExec(const std::string& exec) {
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;  // something, even an empty quoted text, makes the argument
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                current += exec[++i];
            } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
                current += '%';
                ++i;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inArgument || !current.empty()) args.push_back(current);
            current.clear();
            inArgument = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            inArgument = true;
            continue;
        }
        if (c == '%') {
            if (i + 1 == exec.size()) return std::nullopt;
            const char code = exec[++i];
            if (code == '%') {
                current += '%';
                inArgument = true;
            } else if (std::string_view("fFuUickdDnNvm").find(code) == std::string_view::npos) {
                return std::nullopt;
            }
            // A field code stands for files, links or the entry's own details, of which an
            // app opened from a phone has none: it is dropped.
            continue;
        }
        current += c;
        inArgument = true;
    }
    if (quoted) return std::nullopt;
    if (inArgument || !current.empty()) args.push_back(current);
    if (args.empty() || args.front().empty()) return std::nullopt;
    return args;
}

std::optional<std::vector<std::string>> DesktopEntry::command() const {
    const auto exec = value("Exec");
    if (!exec) return std::nullopt;
    return splitExec(*exec);
}

XdgAppCatalog::XdgAppCatalog(MainLoopPtr mainLoop, std::shared_ptr<ProcessLauncher> launcher)
    : XdgAppCatalog(std::move(mainLoop), std::move(launcher), Options{}) {}

XdgAppCatalog::XdgAppCatalog(MainLoopPtr mainLoop, std::shared_ptr<ProcessLauncher> launcher, Options options)
    : mainLoop_(std::move(mainLoop)),
      launcher_(std::move(launcher)),
      options_(std::move(options)),
      scanned_(std::make_unique<Scanned>()) {}

XdgAppCatalog::~XdgAppCatalog() = default;

std::vector<AppCatalog::InstalledApp> XdgAppCatalog::installedApps() const {
    std::vector<fs::path> folders;
    for (const auto& folder : applicationFolders()) folders.push_back(folder.path);
    std::lock_guard lock(scanned_->mutex);
    Scanned& scanned = *scanned_;
    if (!scanned.done || folders != scanned.folders || scanned.watch.changed()) {
        // Watched before the scan: a change while it runs is seen on the next use.
        scanned.watch.watch(folders);
        scanned.apps = scanApps(folders);
        scanned.folders = std::move(folders);
        scanned.done = true;
        ++scanned.scans;
    }
    std::vector<InstalledApp> apps;
    apps.reserve(scanned.apps.size());
    for (const auto& app : scanned.apps) {
        if (app.tryExec && !executableFound(*app.tryExec)) continue;
        auto name = app.names.localized("Name");
        apps.push_back({app.path, app.id, name && !name->empty() ? std::move(*name) : app.path.stem().string()});
    }
    return apps;
}

std::size_t XdgAppCatalog::scans() const {
    std::lock_guard lock(scanned_->mutex);
    return scanned_->scans;
}

std::vector<fs::path> XdgAppCatalog::dataDirs() const {
    if (!options_.dataDirs.empty()) return options_.dataDirs;
    std::vector<fs::path> dirs;
    const std::string dataHome = envText("XDG_DATA_HOME");
    const std::string home = envText("HOME");
    if (!dataHome.empty() && fs::path(dataHome).is_absolute()) {
        dirs.emplace_back(dataHome);
    } else if (!home.empty()) {
        dirs.push_back(fs::path(home) / ".local/share");
    }
    std::string dataDirs = envText("XDG_DATA_DIRS");
    if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= dataDirs.size()) {
        const auto end = std::min(dataDirs.find(':', start), dataDirs.size());
        const fs::path dir = dataDirs.substr(start, end - start);
        start = end + 1;
        // Relative folders are not allowed there, and would depend on where the helper runs.
        if (dir.is_absolute() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
    return dirs;
}

std::vector<AppCatalog::Folder> XdgAppCatalog::applicationFolders() const {
    std::vector<Folder> folders;
    for (const auto& dir : dataDirs()) folders.push_back({dir / "applications", true});
    return folders;
}

std::optional<std::string> XdgAppCatalog::desktopFileID(const fs::path& applications, const fs::path& file) {
    const fs::path relative = file.lexically_normal().lexically_relative(applications.lexically_normal());
    std::string id;
    for (const auto& part : relative) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == "..") return std::nullopt;
        id += (id.empty() ? "" : "-") + text;
    }
    if (!endsWith(id, ".desktop")) return std::nullopt;
    return id;
}

std::optional<std::string> XdgAppCatalog::bundleIdentifier(const fs::path& path) const {
    const auto folders = applicationFolders();
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const fs::path parent = path.parent_path();
        if (parent != folders[i].path && parent.parent_path() != folders[i].path) continue;
        const auto id = desktopFileID(folders[i].path, path);
        if (!id) return std::nullopt;
        // An earlier folder's file of this id decides, also when it hides the app.
        for (std::size_t k = 0; k < i; ++k) {
            for (const auto& [earlierID, file] : entriesOf(folders[k].path)) {
                if (earlierID == *id) return std::nullopt;
            }
        }
        const auto entry = DesktopEntry::read(path);
        if (!entry || !startable(*entry) || entry->flag("NoDisplay") || !entry->command()) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

std::optional<std::string> XdgAppCatalog::appIDFor(const WindowAppClues& clues) const {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    auto sameName = [&](const std::string& name, const std::string& wanted) {
        return !wanted.empty() && lower(name) == lower(wanted);
    };
    // The apps in folder order, the first file of an id counting.
    std::vector<std::pair<std::string, DesktopEntry>> apps;
    std::set<std::string> seen;
    for (const auto& folder : applicationFolders()) {
        for (const auto& [id, file] : entriesOf(folder.path)) {
            if (!seen.insert(id).second) continue;
            if (auto entry = DesktopEntry::read(file); entry && startable(*entry)) apps.emplace_back(id, std::move(*entry));
        }
    }
    if (clues.applicationID && !clues.applicationID->empty()) {
        for (const auto& [id, entry] : apps) {
            if (id == *clues.applicationID + ".desktop") return id;
        }
    }
    for (const auto& [id, entry] : apps) {
        const auto wmClass = entry.value("StartupWMClass");
        if (wmClass && !wmClass->empty() && (*wmClass == clues.wmClass || *wmClass == clues.wmInstance)) return id;
    }
    for (const auto& [id, entry] : apps) {
        const std::string stem = id.substr(0, id.size() - std::string(".desktop").size());
        if (sameName(stem, clues.wmClass) || sameName(stem, clues.wmInstance)) return id;
    }
    if (!clues.executable.empty()) {
        for (const auto& [id, entry] : apps) {
            const auto command = entry.command();
            if (command && fs::path(command->front()).filename() == clues.executable) return id;
        }
    }
    return std::nullopt;
}

std::string XdgAppCatalog::displayName(const fs::path& path) const {
    if (const auto entry = DesktopEntry::read(path)) {
        if (auto name = entry->localized("Name"); name && !name->empty()) return *name;
    }
    return path.stem().string();
}

std::optional<fs::path> XdgAppCatalog::entryFile(const std::string& id) const {
    for (const auto& folder : applicationFolders()) {
        for (const auto& [entryID, file] : entriesOf(folder.path)) {
            if (entryID == id) return file;
        }
    }
    return std::nullopt;
}

std::optional<std::string> XdgAppCatalog::applicationPath(const std::string& bundleID) {
    // The phone's id is only ever compared with the ids of the listed entries.
    const auto file = entryFile(bundleID);
    if (!file) return std::nullopt;
    const auto entry = DesktopEntry::read(*file);
    if (!entry || !startable(*entry)) return std::nullopt;
    return file->string();
}

void XdgAppCatalog::openApplication(const std::string& path, Opened done) {
    // Starting is quick (a spawn): the answer follows as a main-loop job.
    mainLoop_->post([done = std::move(done), error = start(path)] { done(error); });
}

std::optional<std::string> XdgAppCatalog::start(const std::string& path) {
    const auto entry = DesktopEntry::read(path);
    if (!entry) return std::string("the app's entry cannot be read");
    const auto command = entry->command();
    if (!command) return std::string("the app's entry has no command that can be started");
    if (!launcher_) return std::string("no launcher");
    const auto launched = launcher_->launch(*command);
    if (!launched.process) return launched.error.value_or("the app cannot be started");
    return std::nullopt;
}

std::optional<fs::path> XdgAppCatalog::iconFile(const std::string& icon, int pixels) const {
    if (icon.empty()) return std::nullopt;
    std::error_code error;
    const fs::path given(icon);
    if (given.is_absolute()) {
        if ((endsWith(icon, ".png") || endsWith(icon, ".svg")) && fs::is_regular_file(given, error)) return given;
        return std::nullopt;
    }
    if (icon.find('/') != std::string::npos || icon == "." || icon == "..") return std::nullopt;
    const std::string name =
        endsWith(icon, ".png") || endsWith(icon, ".svg") ? icon.substr(0, icon.size() - 4) : icon;

    std::vector<fs::path> bases;
    if (const std::string home = envText("HOME"); !home.empty()) bases.push_back(fs::path(home) / ".icons");
    const auto dirs = dataDirs();
    for (const auto& dir : dirs) bases.push_back(dir / "icons");

    // The desktop's own theme first, then the fallbacks, each once.
    std::vector<std::string> themes;
    if (options_.desktopIconTheme) {
        if (auto theme = options_.desktopIconTheme(); theme && !theme->empty() && theme->find('/') == std::string::npos &&
                                                     *theme != "." && *theme != "..") {
            themes.push_back(*theme);
        }
    }
    for (const auto& theme : options_.iconThemes) {
        if (std::find(themes.begin(), themes.end(), theme) == themes.end()) themes.push_back(theme);
    }

    for (const auto& theme : themes) {
        // Sizes this theme has the icon in: folders named "<n>x<n>"; and a drawing of any size.
        std::vector<std::pair<int, fs::path>> sizes;
        std::optional<fs::path> scalable;
        for (const auto& base : bases) {
            for (const auto& folder : listed(base / theme)) {
                if (folder == "scalable") {
                    const fs::path file = base / theme / folder / "apps" / (name + ".svg");
                    if (!scalable && fs::is_regular_file(file, error)) scalable = file;
                    continue;
                }
                const auto x = folder.find('x');
                if (x == std::string::npos || x == 0 || folder.substr(0, x) != folder.substr(x + 1) ||
                    folder.size() > 9 || !std::all_of(folder.begin(), folder.begin() + static_cast<long>(x),
                                 [](char c) { return c >= '0' && c <= '9'; })) {
                    continue;
                }
                const fs::path file = base / theme / folder / "apps" / (name + ".png");
                if (fs::is_regular_file(file, error)) sizes.emplace_back(std::stoi(folder.substr(0, x)), file);
            }
        }
        // The smallest picture that is large enough, else the drawing, else the largest.
        std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [size, file] : sizes) {
            if (size >= pixels) return file;
        }
        if (scalable) return scalable;
        if (!sizes.empty()) return sizes.back().second;
    }
    for (const auto& extension : {".png", ".svg"}) {
        for (const auto& dir : dirs) {
            const fs::path file = dir / "pixmaps" / (name + extension);
            if (fs::is_regular_file(file, error)) return file;
        }
    }
    return std::nullopt;
}

std::optional<RgbaImage> XdgAppCatalog::iconForFile(const fs::path& path, int pixels) const {
    const auto entry = DesktopEntry::read(path);
    if (!entry) return std::nullopt;
    const auto icon = entry->value("Icon");
    if (!icon) return std::nullopt;
    const auto file = iconFile(*icon, pixels);
    if (!file) return std::nullopt;
    const auto bytes = readSmallFile(*file, kLargestIcon);
    if (!bytes) return std::nullopt;
    if (file->extension() == ".svg") return renderSVG(*bytes, std::clamp(pixels, 1, kLargestIconEdge));
    return decodePNG(*bytes, kLargestIconEdge);
}

bool XdgAppCatalog::openURL(const std::string& url) {
    if (!launcher_) return false;
    // Exactly the text given, as one argument.
    const auto launched = launcher_->launch({options_.opener, url});
    if (!launched.process) return false;
    const auto status = launched.process->waitFor(options_.openerWait);
    // Still running: it has handed the link to an app that stays open.
    return !status || status->succeeded();
}

}  // namespace brevanto
