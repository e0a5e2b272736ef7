#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AppCatalog.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct AppCatalogState {
    struct Installed {
        std::string bundleID;  // empty: a bundle without an id
        std::string name;      // empty: the bundle's file name
        std::string path;
        std::optional<RgbaImage> icon;  // none: a generic icon is drawn
    };
    std::vector<Installed> installed;
    std::map<std::string, std::string> openErrors;  // by path: what opening it answers
    std::vector<std::string> opened;                 // paths, in order
    std::vector<std::string> openedInBackground;     // paths opened without activation, in order
    // What an app does once it runs (the screen saver announces its start), with the lock free.
    std::map<std::string, std::function<void(SimulatedDesktop& world)>> onLaunch;
    Duration openDelay = milliseconds(100);

    // The real folder tree that the installed-apps scan walks, laid out like a Mac's; none
    // when empty. Apps installed elsewhere are known by id but never listed.
    std::filesystem::path root;
    std::filesystem::path home;  // empty: root / "Users/user"
    // Link schemes some app opens (lower case), and the links opened, in order.
    std::set<std::string> handledSchemes{"http", "https", "mailto", "tel", "facetime", "music", "spotify"};
    std::vector<std::string> openedURLs;
    // How long the desktop's opener takes to answer for a link; it waits on the runtime.
    Duration openURLTime = Duration::zero();

    const Installed* byPath(const std::string& path) const;
};

// The installed apps of the simulated desktop. Opening one launches it (or brings it forward
// when it runs) after the open delay, then answers; links go into a journal.
class SimulatedAppCatalog final : public AppCatalog {
public:
    explicit SimulatedAppCatalog(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    std::optional<std::string> applicationPath(const std::string& bundleID) override;
    void openApplication(const std::string& path, Opened done) override;
    void openApplicationInBackground(const std::string& path, Opened done) override;
    std::vector<Folder> applicationFolders() const override;
    std::string appSuffix() const override { return ".app"; }
    std::optional<std::string> bundleIdentifier(const std::filesystem::path& path) const override;
    std::string displayName(const std::filesystem::path& path) const override;
    std::optional<RgbaImage> iconForFile(const std::filesystem::path& path, int pixels) const override;
    bool openURL(const std::string& url) override;

    // The simulation's side.
    void install(const std::string& bundleID, const std::string& name, const std::string& path);
    // Makes the bundle's folder at `path` (under the root when relative) and installs it there.
    void installBundle(const std::filesystem::path& path, const std::string& bundleID, const std::string& name = {},
                       std::optional<RgbaImage> icon = std::nullopt);
    void failOpen(const std::string& path, const std::string& error);
    void onLaunch(const std::string& bundleID, std::function<void(SimulatedDesktop& world)> effect);
    std::vector<std::string> opened() const;
    std::vector<std::string> openedInBackground() const;
    void setRoot(const std::filesystem::path& root, const std::filesystem::path& home = {});
    std::filesystem::path home() const;
    void setHandledSchemes(std::set<std::string> schemes);
    void setOpenURLTime(Duration time);
    std::vector<std::string> openedURLs() const;
    // Launches the app installed at `path` unless it runs, in front or in the background; a
    // running app asked for in front is brought forward. False when nothing is installed there.
    static bool launch(SimulatedDesktop& world, const std::string& path, bool inFront);
    // The icon drawn for a bundle without one of its own: a rounded square in a colour of
    // the id's own.
    static RgbaImage genericIcon(const std::string& bundleID, int pixels);

private:
    // Opens `path` after the world's delay, bringing it to the front when `activate`.
    void open(const std::string& path, Opened done, bool activate);
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
