#pragma once

#include <filesystem>
#include <string>

#include "core/ports/PortTypes.h"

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

    // The running binary (/proc/self/exe); empty when it cannot be read.
    static std::string runningExecutable();
    // `executable` as one quoted argument of an Exec key, with the Desktop Entry escapes.
    static std::string execValue(const std::string& executable);
    // The whole entry.
    static std::string entryText(const std::string& executable);

private:
    std::filesystem::path entry_;
    std::string executable_;
};

}  // namespace brevanto
