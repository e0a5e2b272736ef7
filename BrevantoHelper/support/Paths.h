#pragma once

#include <filesystem>
#include <functional>

namespace brevanto {

// Where the helper keeps its files, by the XDG Base Directory rules: an unset, empty or
// relative XDG_STATE_HOME, XDG_CONFIG_HOME or XDG_DATA_HOME means the default under the home
// folder (~/.local/state, ~/.config, ~/.local/share).
class Paths {
public:
    // Reads one environment variable; nullptr when unset.
    using Getenv = std::function<const char*(const char*)>;

    Paths(std::filesystem::path home, std::filesystem::path stateHome, std::filesystem::path configHome,
          std::filesystem::path dataHome);

    // Resolves from `getenv`. The home folder is $HOME, or the password database's entry for
    // the real user when HOME is unset or empty.
    static Paths resolve(const Getenv& getenv);
    // The process's paths, resolved from its environment on first use and kept from then on.
    static const Paths& current();

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& stateHome() const { return stateHome_; }
    const std::filesystem::path& configHome() const { return configHome_; }
    const std::filesystem::path& dataHome() const { return dataHome_; }

    // $XDG_STATE_HOME/Brevanto
    std::filesystem::path logFolder() const;
    // $XDG_STATE_HOME/Brevanto/helper.log
    std::filesystem::path logFile() const;
    // $XDG_CONFIG_HOME/Brevanto/defaults.json
    std::filesystem::path defaultsFile() const;
    // $XDG_CONFIG_HOME/Brevanto/helper.lock: held by the running helper, beside the settings
    // that carry its identity.
    std::filesystem::path lockFile() const;
    // $XDG_DATA_HOME/Brevanto/helper-devices.json, the file of the first helper versions.
    std::filesystem::path legacyDevicesFile() const;
    // $XDG_CONFIG_HOME/autostart/brevanto-helper.desktop
    std::filesystem::path autostartFile() const;

    // Creates `folder` and every missing parent with mode 0700 (less what the umask takes);
    // folders that exist are left as they are. True when `folder` is a folder afterwards.
    static bool makeFolder(const std::filesystem::path& folder);

private:
    std::filesystem::path home_;
    std::filesystem::path stateHome_;
    std::filesystem::path configHome_;
    std::filesystem::path dataHome_;
};

}  // namespace brevanto
