#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

// The kit's resource bundle, "BrevantoPackages_BrevantoUI.bundle": a folder beside the
// executable (or in the installed share folder) that holds the fonts. Its places are derived
// from the executable's own path, never from the current folder or the environment, so no one
// can plant a font for the process to load.
class ResourceBundle {
public:
    static constexpr const char* kName = "BrevantoPackages_BrevantoUI.bundle";

    // The bundle, found once per process. Stops the process when it is in none of its places.
    static const std::filesystem::path& module();

    // The places to look, in order: <exe_dir>/../share/brevanto, the folder of the shared
    // object that holds the kit, and <exe_dir>. A place that cannot be named is left out.
    static std::vector<std::filesystem::path> candidates();
    static std::vector<std::filesystem::path> candidatesFor(const std::optional<std::filesystem::path>& exeDir,
                                                            const std::optional<std::filesystem::path>& codeDir);

    // The first candidate that holds the bundle.
    static std::optional<std::filesystem::path> find(const std::vector<std::filesystem::path>& candidates);
    // As find, but a missing bundle ends the process with "unable to find bundle named
    // BrevantoPackages_BrevantoUI".
    static std::filesystem::path require(const std::vector<std::filesystem::path>& candidates);

    // A resource file of the bundle: <name>.<extension> in `subfolder`, else at the top level.
    static std::optional<std::filesystem::path> resource(const std::filesystem::path& bundle, const std::string& name,
                                                         const std::string& extension, const std::string& subfolder);
};

}  // namespace brevanto
