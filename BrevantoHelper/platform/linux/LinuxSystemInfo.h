#pragma once

#include <filesystem>

#include "core/ports/SystemInfo.h"

namespace brevanto {

// The system as Linux describes it: the host's pretty name from machine-info, the
// distribution's pretty name with the kernel release, and the XDG autostart entry. Whether the
// helper may control the desktop is the platform bundle's Accessibility.
class LinuxSystemInfo final : public SystemInfo {
public:
    struct Files {
        std::filesystem::path machineInfo = "/etc/machine-info";
        std::filesystem::path osRelease = "/etc/os-release";
        std::filesystem::path autostartEntry;  // empty: no login item
    };

    explicit LinuxSystemInfo(Files files) : files_(std::move(files)) {}

    std::optional<std::string> localizedHostName() const override;
    std::string operatingSystemVersion() const override;
    bool loginItemEnabled() const override;

    // The value of `key` in a file of KEY=VALUE lines (shell quoting of the value undone).
    static std::optional<std::string> readAssignment(const std::filesystem::path& file, const std::string& key);

private:
    Files files_;
};

}  // namespace brevanto
