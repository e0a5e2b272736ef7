#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AppCatalog.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// The installed apps of the simulated desktop: bundles in a real folder tree under `root`
// (laid out like a Mac's), their ids, names and icons known to the simulation.
struct AppCatalogState {
    struct Installed {
        std::filesystem::path path;
        std::string bundleID;  // empty: a bundle without an id
        std::string name;      // the display name; empty: the bundle's file name
        std::optional<RgbaImage> icon;
    };
    std::filesystem::path root;
    std::filesystem::path home;  // empty: root / "Users/user"
    std::vector<Installed> installed;
    // Schemes some app opens (lower case).
    std::set<std::string> handledSchemes{"http", "https", "mailto", "tel", "facetime", "music", "spotify"};
    std::vector<std::string> openedURLs;
    // When set, opening any app fails with this description.
    std::optional<std::string> openFailure;
};

// The simulated workspace's side for apps and links: opening an app launches it among the
// simulated running apps (or brings it forward), links go into a journal.
class SimulatedAppCatalog final : public AppCatalog {
public:
    explicit SimulatedAppCatalog(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    std::vector<Folder> applicationFolders() const override;
    std::string appSuffix() const override { return ".app"; }
    std::optional<std::string> bundleIdentifier(const std::filesystem::path& path) const override;
    std::string displayName(const std::filesystem::path& path) const override;
    std::optional<std::filesystem::path> urlForApplication(const std::string& bundleID) const override;
    ErrorText openApplication(const std::filesystem::path& app) override;
    std::optional<RgbaImage> iconForFile(const std::filesystem::path& path, int pixels) const override;
    bool openURL(const std::string& url) override;

    // The simulation's side.
    void setRoot(const std::filesystem::path& root, const std::filesystem::path& home = {});
    std::filesystem::path home() const;
    // Makes the bundle's folder at `path` (under the root when relative) and records it.
    void install(const std::filesystem::path& path, const std::string& bundleID, const std::string& name = {},
                 std::optional<RgbaImage> icon = std::nullopt);
    std::vector<std::string> openedURLs() const;
    void setHandledSchemes(std::set<std::string> schemes);
    void setOpenFailure(std::optional<std::string> description);

    // The icon drawn for a bundle without one of its own: a rounded square in a colour of
    // the id's own.
    static RgbaImage genericIcon(const std::string& bundleID, int pixels);

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
