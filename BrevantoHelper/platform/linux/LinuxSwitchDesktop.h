#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/AppCatalog.h"
#include "platform/Accessibility.h"
#include "platform/Appearance.h"
#include "platform/AutomationPermission.h"
#include "platform/KeyEvents.h"
#include "platform/PlatformBundle.h"
#include "platform/Power.h"
#include "platform/ProcessLauncher.h"
#include "platform/RunningApps.h"
#include "runtime/Executor.h"

namespace brevanto {

class DpmsDisplay;
class GSettingsPreferences;
class SessionServices;

// The Linux desktop as the Mac switches, lock and sleep act on it, behind the services they
// were written against:
//
// | the switches call                              | here                                       |
// |------------------------------------------------|--------------------------------------------|
// | power assertion, released                      | a logind "idle" inhibitor, its descriptor   |
// |                                                |   kept, then closed                         |
// | user activity                                  | the screen saver ended, DPMS woken          |
// | main display asleep                            | DPMS not on                                 |
// | the appearance set dark or light               | the GSettings color scheme written          |
// | Automation for System Events                   | allowed: nothing asks for consent here      |
// | the screen saver engine runs, opens, quits     | ScreenSaver GetActive, SetActive            |
// | pmset displaysleepnow / sleepnow               | DPMS forced off / logind Suspend            |
// | Control-Command-Q with device control          | logind Session.Lock, which needs no trust   |
// | defaults, killall, open                        | none: they fail without starting anything   |
//
// So the switches' own rules (one inhibitor, the idle-time memory, the closing reads) run
// unchanged over the real services, and a service that does not answer gives their failures.
// The appearance and the idle time come from GSettingsPreferences. Any thread.
class LinuxSwitchDesktop final : public Power,
                                 public Appearance,
                                 public AutomationPermission,
                                 public RunningApps,
                                 public AppCatalog,
                                 public ProcessLauncher,
                                 public KeyEvents,
                                 public Accessibility {
public:
    static constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
    static constexpr const char* inhibitorOwner = "Brevanto";

    // `dpms` may be null (no X display, or one without DPMS).
    LinuxSwitchDesktop(MainLoopPtr mainLoop, std::shared_ptr<GSettingsPreferences> settings,
                       std::shared_ptr<SessionServices> session, std::shared_ptr<DpmsDisplay> dpms);
    ~LinuxSwitchDesktop() override;

    // `platform` with this desktop's services in place of the Mac ones the switches use; null
    // when `platform` has no LinuxSwitchDesktop as its power service.
    static std::shared_ptr<PlatformBundle> forSwitches(const PlatformBundle& platform);
    // What answers: "GSettings, logind, ScreenSaver, DPMS on :0".
    std::string describe() const;

    // Power.
    int createAssertion(const std::string& type, std::uint32_t level, const std::string& name,
                        std::uint32_t& id) override;
    int releaseAssertion(std::uint32_t id) override;
    int declareUserActivity(const std::string& reason, std::uint32_t& id) override;
    bool mainDisplayAsleep() override;
    std::optional<std::string> sleepRefusal() override;

    // Appearance: the color scheme, prefer-dark or default.
    AppearanceOutcome setDark(bool on) override;

    // AutomationPermission.
    std::optional<int> determine(const std::string& bundleID, const std::string& eventClass,
                                 const std::string& eventID, bool askUserIfNeeded) override;

    // RunningApps: the active screen saver is the only application.
    std::vector<RunningApp> runningApplications() const override;
    std::optional<RunningApp> application(std::int32_t pid) const override;
    std::vector<RunningApp> applications(const std::string& bundleID) const override;
    std::optional<RunningApp> frontmostApplication() const override { return std::nullopt; }
    bool hide(std::int32_t) override { return false; }
    bool unhide(std::int32_t) override { return false; }
    bool activate(std::int32_t) override { return false; }
    bool terminate(std::int32_t pid) override;
    [[nodiscard]] Subscription observe(const std::string&, Observer) override { return {}; }

    // AppCatalog: only the screen saver.
    std::optional<std::string> applicationPath(const std::string& bundleID) override;
    void openApplication(const std::string& path, Opened done) override;
    std::vector<Folder> applicationFolders() const override { return {}; }
    std::string appSuffix() const override { return ".desktop"; }
    std::optional<std::string> bundleIdentifier(const std::filesystem::path&) const override { return std::nullopt; }
    std::string displayName(const std::filesystem::path& path) const override { return path.filename().string(); }
    std::optional<RgbaImage> iconForFile(const std::filesystem::path&, int) const override { return std::nullopt; }
    bool openURL(const std::string&) override { return false; }

    // ProcessLauncher: the power tool's two actions, answered in-process.
    Launched launch(const std::vector<std::string>& argv, const LaunchOptions& options = {}) override;

    // KeyEvents: the lock shortcut only.
    bool canMakeKeyEvent(std::uint16_t keyCode) const override;
    bool postKey(std::uint16_t keyCode, bool down, std::optional<std::uint64_t> flags) override;
    bool postSystemDefined(std::int16_t, std::uint64_t, std::int64_t, std::int64_t) override { return false; }

    // Accessibility: logind locks without it; no elements.
    bool isProcessTrusted() const override { return true; }
    bool promptForTrust() override { return true; }
    int setMessagingTimeout(const AXElement&, double) override { return axerror::notImplemented; }
    int copyAttribute(const AXElement&, const std::string&, AXValue&) override { return axerror::notImplemented; }
    int setAttribute(const AXElement&, const std::string&, const AXValue&) override { return axerror::notImplemented; }
    int performAction(const AXElement&, const std::string&) override { return axerror::notImplemented; }

private:
    std::optional<RunningApp> screenSaver() const;

    MainLoopPtr mainLoop_;
    std::shared_ptr<GSettingsPreferences> settings_;
    std::shared_ptr<SessionServices> session_;
    std::shared_ptr<DpmsDisplay> dpms_;
    std::mutex lock_;
    std::map<std::uint32_t, int> inhibitors_;  // assertion id → inhibitor descriptor
    std::uint32_t nextID_ = 1;
};

}  // namespace brevanto
