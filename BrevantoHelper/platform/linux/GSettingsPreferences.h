#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Preferences.h"

namespace brevanto {

// The desktop's settings through GSettings, as the switches read and write them:
// - the appearance is the desktop's color scheme ("prefer-dark" is the dark one);
// - the screen saver's idle time is the session's idle delay, 0 while idle activation is off;
// - other applications' domains have no values here.
// A schema or key that is not installed reads as missing and refuses writes; nothing here ever
// aborts on it. GIO runs on a thread of its own, so changes made by other processes arrive
// while the helper's loop is busy; every call waits at most a second for that thread.
class GSettingsPreferences final : public Preferences {
public:
    // The schemas used; tests name missing ones.
    struct Schemas {
        std::string interface = "org.gnome.desktop.interface";     // color-scheme
        std::string session = "org.gnome.desktop.session";         // idle-delay
        std::string screensaver = "org.gnome.desktop.screensaver";  // idle-activation-enabled
    };
    static constexpr const char* preferDark = "prefer-dark";
    static constexpr const char* defaultScheme = "default";

    explicit GSettingsPreferences(Schemas schemas);
    GSettingsPreferences();
    ~GSettingsPreferences() override;
    GSettingsPreferences(const GSettingsPreferences&) = delete;
    GSettingsPreferences& operator=(const GSettingsPreferences&) = delete;

    bool synchronizeApp(const std::string& domain) override;
    std::optional<PreferenceValue> appValue(const std::string& key, const std::string& domain) override;
    std::optional<PreferenceValue> hostValue(const std::string& key, const std::string& domain) override;
    void setHostValue(const std::string& key, const std::string& domain,
                      const std::optional<PreferenceValue>& value) override;
    bool synchronizeHost(const std::string& domain) override;
    std::optional<std::string> bestAppearanceMatch(const std::vector<std::string>& names) override;
    [[nodiscard]] Subscription observeAppearance(std::function<void()> observer) override;
    // The interface schema's enable-animations turned off; kept current from its change signal.
    bool reducesMotion() const override;

    // The color scheme's value ("default", "prefer-dark", "prefer-light"); none when the key
    // is not installed.
    std::optional<std::string> colorScheme();
    // org.gnome.desktop.interface icon-theme ("Adwaita", "Papirus" ...); none without it.
    std::optional<std::string> iconTheme();
    // False when the key is not installed or not writable.
    bool setColorScheme(const std::string& value);
    // The screen saver's idle time in seconds, 0 while idle activation is off; none when the
    // keys are not installed.
    std::optional<std::int64_t> idleTime();
    // Writes the idle delay and turns idle activation on for more than 0 seconds, off for 0;
    // false when the store did not keep both.
    bool setIdleTime(std::int64_t seconds);
    // Which of the three settings exist: "GSettings", or "GSettings without <schema>, ...".
    std::string describe() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace brevanto
