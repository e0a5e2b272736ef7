#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/Preferences.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct PreferencesState {
    using Domain = std::map<std::string, PreferenceValue>;
    std::map<std::string, Domain> app;   // current user, any host
    std::map<std::string, Domain> host;  // current user, current host
    std::set<std::string> failingSync;   // domains whose synchronisation fails
    int appSyncs = 0;
    // The effective appearance: dark or light, or one that matches no name asked for.
    bool dark = false;
    bool matchesNothing = false;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> appearanceObservers;
    std::uint64_t nextObserver = 1;
};

// The settings of the simulated desktop's apps and its appearance. Appearance changes reach
// observers as main-loop jobs, followed by the theme's system-wide notification.
class SimulatedPreferences final : public Preferences {
public:
    static constexpr const char* themeChanged = "AppleInterfaceThemeChangedNotification";

    explicit SimulatedPreferences(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    bool synchronizeApp(const std::string& domain) override;
    std::optional<PreferenceValue> appValue(const std::string& key, const std::string& domain) override;
    std::optional<PreferenceValue> hostValue(const std::string& key, const std::string& domain) override;
    void setHostValue(const std::string& key, const std::string& domain, const std::optional<PreferenceValue>& value) override;
    bool synchronizeHost(const std::string& domain) override;
    std::optional<std::string> bestAppearanceMatch(const std::vector<std::string>& names) override;
    [[nodiscard]] Subscription observeAppearance(std::function<void()> observer) override;
    // The same setting that the simulated windows animate by.
    bool reducesMotion() const override;

    // The simulation's side.
    void setAppValue(const std::string& key, const std::string& domain, const std::optional<PreferenceValue>& value);
    void failSync(const std::string& domain, bool fails);
    int appSyncs() const;
    // Changes the appearance; observers and the notification follow when it changed.
    void setDark(bool dark);
    void setMatchesNothing(bool nothing);
    bool dark() const;
    static void setDark(SimulatedDesktop& world, bool dark);

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
