/*
 * Finds installed apps by scanning folders in narrowing steps: forEachEntry matches names by
 * suffix, candidatePaths drops the entries of "Utilities" sub-folders, and installedApps keeps the
 * paths that have an id. Listing order is kept throughout.
 */
#include "platform/AppCatalog.h"

#include <system_error>

namespace brevanto {

namespace fs = std::filesystem;

namespace {

// Names in the order the folder lists them; a folder that cannot be listed has none.
std::vector<std::string> listedInOrder(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A failed step ends the loop, and the names read before it are kept.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) names.push_back(it->path().filename().string());
    return names;
}

}  // namespace

void AppCatalog::forEachEntry(const Folder& folder, const std::string& suffix, const EntryFound& found) {
    auto endsWithSuffix = [&suffix](const std::string& name) {
        // The length test comes first because the subtraction would wrap for a name shorter than
        // the suffix.
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (const std::string& name : listedInOrder(folder.path)) {
        if (name.starts_with('.')) continue;
        if (endsWithSuffix(name)) {
            found(folder.path / name, name, false);
            // A match is not descended into, so apps nested inside an app are not reported.
            continue;
        }
        if (!folder.descends) continue;
        // A plain file lands here too; listing it fails and gives no names. With suffix ".app",
        // "Tools/Foo.app" gets the id "Tools-Foo.app".
        for (const std::string& inner : listedInOrder(folder.path / name)) {
            if (endsWithSuffix(inner)) found(folder.path / name / inner, name + "-" + inner, name == "Utilities");
        }
    }
}

std::vector<fs::path> AppCatalog::candidatePaths() const {
    std::vector<fs::path> found;
    const std::string suffix = appSuffix();
    for (const auto& folder : applicationFolders()) {
        forEachEntry(folder, suffix, [&found](const fs::path& path, const std::string&, bool inUtilities) {
            if (!inUtilities) found.push_back(path);
        });
    }
    return found;
}

std::vector<AppCatalog::InstalledApp> AppCatalog::installedApps() const {
    std::vector<InstalledApp> apps;
    for (const auto& path : candidatePaths()) {
        auto id = bundleIdentifier(path);
        if (!id || id->empty()) continue;
        apps.push_back({path, std::move(*id), displayName(path)});
    }
    return apps;
}

}  // namespace brevanto
