#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/RgbaImage.h"

namespace brevanto {

// The applications installed on the machine, by their ids, their icons, and the workspace's
// way of opening apps and links. Apps are found by comparing ids with what is installed, never
// by building a path from an id. Any thread.
class AppCatalog {
public:
    using Opened = std::function<void(std::optional<std::string> error)>;

    // A folder that installed apps are scanned from.
    struct Folder {
        std::filesystem::path path;
        // Whether its sub-folders (one level) are looked into.
        bool descends = true;
    };

    virtual ~AppCatalog() = default;

    // Where the application with `bundleID` is installed; none when it is not.
    virtual std::optional<std::string> applicationPath(const std::string& bundleID) = 0;
    // Opens the application at `path` (launches it, or brings it forward when it runs); `done`
    // gets none once it runs, or the error's description, on the main loop and never before
    // the call returns.
    virtual void openApplication(const std::string& path, Opened done) = 0;
    // The same, asking for the app to start in the background, not brought to the front. A
    // desktop that cannot start an app without focusing it opens it as openApplication does.
    virtual void openApplicationInBackground(const std::string& path, Opened done) {
        openApplication(path, std::move(done));
    }

    // The folders apps are installed in, in scanning order.
    virtual std::vector<Folder> applicationFolders() const = 0;
    // How the name of an app's entry in those folders ends (".app").
    virtual std::string appSuffix() const = 0;
    // The id of the app at `path`; none when it is no app, has no id or is not shown.
    virtual std::optional<std::string> bundleIdentifier(const std::filesystem::path& path) const = 0;
    // The name the file manager shows for `path`.
    virtual std::string displayName(const std::filesystem::path& path) const = 0;

    // An app found in the folders: where its entry is, its id and its display name.
    struct InstalledApp {
        std::filesystem::path path;
        std::string id;
        std::string name;
    };
    // The candidate paths that are apps, in scanning order, with bundleIdentifier's id and
    // displayName's name; an id may come more than once (its first path counts). This form
    // asks both for each candidate path; a catalog that can keep its answer overrides it.
    virtual std::vector<InstalledApp> installedApps() const;
    // The paths in the folders that may be apps, in scanning order.
    std::vector<std::filesystem::path> candidatePaths() const;
    // Each path under `folder` whose name ends with `suffix`, in listing order: its own
    // entries and, when it descends, those one sub-folder down (names of folder entries
    // beginning with "." are skipped). `id` is the path under the folder with "/" as "-";
    // `inUtilities` tells entries of a sub-folder named "Utilities", which are no candidates.
    using EntryFound = std::function<void(const std::filesystem::path& path, const std::string& id, bool inUtilities)>;
    static void forEachEntry(const Folder& folder, const std::string& suffix, const EntryFound& found);
    // The icon of the file at `path`, at its best size for `pixels`; none when it has none that
    // can be read.
    virtual std::optional<RgbaImage> iconForFile(const std::filesystem::path& path, int pixels) const = 0;
    // Opens `url` with the app that handles it, exactly as given; false when none does. Returns
    // when the workspace has answered.
    virtual bool openURL(const std::string& url) = 0;
};

}  // namespace brevanto
