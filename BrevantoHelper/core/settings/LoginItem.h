#pragma once

#include <filesystem>
#include <string>

#include "support/PortTypes.h"

namespace brevanto {

// Whether the helper starts when the user logs in. The state is kept by the system only.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Errors are the system's description of what failed.
    virtual ErrorText registerItem() = 0;
    virtual ErrorText unregisterItem() = 0;
    virtual bool enabled() const = 0;
};

// The XDG autostart entry ($XDG_CONFIG_HOME/autostart/brevanto-helper.desktop) that starts
// `executable`. Enabled = the file exists and does not say Hidden=true.
class AutostartLoginItem final : public LoginItem {
public:
    AutostartLoginItem(std::filesystem::path entry, std::string executable);

    // Writes the entry atomically (temporary file, fsync, rename), mode 0644.
    ErrorText registerItem() override;
    // Removes the entry; no entry is no error.
    ErrorText unregisterItem() override;
    bool enabled() const override;

    // Whether the entry at `entry` starts the helper at login: it exists and its
    // [Desktop Entry] group does not say Hidden=true. The one reading of the entry.
    static bool entryEnabled(const std::filesystem::path& entry);

    // The running binary (/proc/self/exe); empty when it cannot be read. When the file was
    // replaced while the helper ran (an update), the path it was started from, where the new
    // binary now is, rather than the kernel's "<path> (deleted)".
    static std::string runningExecutable();
    // The same reading of a link text `target` given for /proc/self/exe.
    static std::string executableFromLink(const std::string& target);
    // `executable` as one quoted argument of an Exec key, with the Desktop Entry escapes.
    static std::string execValue(const std::string& executable);
    // The whole entry.
    static std::string entryText(const std::string& executable);

private:
    std::filesystem::path entry_;
    std::string executable_;
};

}  // namespace brevanto
