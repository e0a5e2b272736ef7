#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AppCatalog.h"
#include "runtime/Executor.h"

namespace brevanto {

class ProcessLauncher;

// One desktop entry's [Desktop Entry] group: keys (with their locale, "Name[de]") to values
// with the string escapes undone.
struct DesktopEntry {
    std::map<std::string, std::string> values;

    static std::optional<DesktopEntry> read(const std::filesystem::path& file);
    static DesktopEntry parse(const std::string& text);

    std::optional<std::string> value(const std::string& key) const;
    bool flag(const std::string& key) const;  // "true"
    // The value for the user's locale (LC_ALL, LC_MESSAGES, LANG), else the plain one.
    std::optional<std::string> localized(const std::string& key) const;
    // "Exec" as an argument vector, field codes dropped; none when it is malformed or empty.
    std::optional<std::vector<std::string>> command() const;

    // Exec's quoting undone and field codes dropped ("%%" stays as "%").
    static std::optional<std::vector<std::string>> splitExec(const std::string& exec);
};

// What a window tells of the app it belongs to.
struct WindowAppClues {
    std::optional<std::string> applicationID;  // _GTK_APPLICATION_ID
    std::string wmClass;                       // WM_CLASS, its class
    std::string wmInstance;                    // WM_CLASS, its instance name
    std::string executable;                    // the owning process's program name
};

// The XDG form: apps are the desktop entries under the data folders' "applications" folders,
// an app's id is its desktop-file id ("org.gnome.Calculator.desktop"), and the first file of
// an id in folder order is the one that counts. Entries that are hidden, not shown, not of
// type Application or whose TryExec is missing are no apps. Apps start through their Exec as
// an argument vector; icons come from the desktop's icon theme, then Adwaita and hicolor, as
// PNG or as SVG drawn to the size asked for; links go to xdg-open.
class XdgAppCatalog final : public AppCatalog {
public:
    struct Options {
        // Data folders in order; empty: $XDG_DATA_HOME then $XDG_DATA_DIRS, read on each use.
        std::vector<std::filesystem::path> dataDirs;
        std::vector<std::string> iconThemes{"Adwaita", "hicolor"};
        // The icon theme the desktop is set to, tried before `iconThemes`; unset or none:
        // only those.
        std::function<std::optional<std::string>()> desktopIconTheme;
        std::string opener = "xdg-open";
        // How long the opener is waited for; one still running then has handed the link on.
        Duration openerWait = milliseconds(1500);
    };

    // Opening answers on `mainLoop`; apps and the link opener start through `launcher`.
    XdgAppCatalog(MainLoopPtr mainLoop, std::shared_ptr<ProcessLauncher> launcher);
    XdgAppCatalog(MainLoopPtr mainLoop, std::shared_ptr<ProcessLauncher> launcher, Options options);
    ~XdgAppCatalog() override;

    std::optional<std::string> applicationPath(const std::string& bundleID) override;
    void openApplication(const std::string& path, Opened done) override;

    std::vector<Folder> applicationFolders() const override;
    std::string appSuffix() const override { return ".desktop"; }
    std::optional<std::string> bundleIdentifier(const std::filesystem::path& path) const override;
    std::string displayName(const std::filesystem::path& path) const override;
    std::optional<RgbaImage> iconForFile(const std::filesystem::path& path, int pixels) const override;
    bool openURL(const std::string& url) override;
    // The same answer as the generic form, from the entries as last scanned: the folders are
    // scanned again (each entry read once) only when they changed since, as inotify tells.
    std::vector<InstalledApp> installedApps() const override;
    // How many times the folders have been scanned for installedApps.
    std::size_t scans() const;

    // The id of the app a window belongs to: the entry its application id names, else the one
    // whose StartupWMClass (or, in any case, whose id) is its WM_CLASS, else the one whose Exec
    // runs its executable; none when no app fits.
    std::optional<std::string> appIDFor(const WindowAppClues& clues) const;

    // The data folders in use.
    std::vector<std::filesystem::path> dataDirs() const;
    // The desktop-file id of `file` under `applications`: its relative path with "/" as "-".
    static std::optional<std::string> desktopFileID(const std::filesystem::path& applications,
                                                    const std::filesystem::path& file);

private:
    // The file that an id names, by listing; none when no entry has the id.
    std::optional<std::filesystem::path> entryFile(const std::string& id) const;
    std::optional<std::filesystem::path> iconFile(const std::string& icon, int pixels) const;

    // None, or what keeps the entry at `path` from starting.
    std::optional<std::string> start(const std::string& path);

    MainLoopPtr mainLoop_;
    std::shared_ptr<ProcessLauncher> launcher_;
    Options options_;
    struct Scanned;
    std::unique_ptr<Scanned> scanned_;
};

}  // namespace brevanto
