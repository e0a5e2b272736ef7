#pragma once

#include <string>

namespace brevanto {

enum class SettingsPane { accessibility, automation };

// Opens the privacy lists of the system settings, where the user grants the helper its
// permissions. Any thread.
class SettingsPanes {
public:
    virtual ~SettingsPanes() = default;

    // False when there is no such pane here or it could not be opened.
    virtual bool open(SettingsPane pane) = 0;

    // The system settings' own link to the pane.
    static std::string link(SettingsPane pane) {
        const std::string base = "x-apple.systempreferences:com.apple.preference.security?";
        return base + (pane == SettingsPane::accessibility ? "Privacy_Accessibility" : "Privacy_Automation");
    }
};

}  // namespace brevanto
