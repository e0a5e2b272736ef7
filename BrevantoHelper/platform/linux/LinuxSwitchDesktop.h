#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/AppCatalog.h"
#include "platform/Appearance.h"
#include "platform/AutomationPermission.h"
#include "platform/PlatformBundle.h"
#include "platform/Power.h"
#include "platform/ProcessLauncher.h"
#include "platform/RunningApps.h"
#include "platform/ScreenSaver.h"
#include "platform/SystemPower.h"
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
// | the permission to script another app           | allowed: nothing asks for consent here      |
// | the screen saver shows, starts, ends           | ScreenSaver GetActive, SetActive            |
// | the screen saver's idle time                   | GSettings idle delay and idle activation    |
// | the display turned off / the machine put to    | DPMS forced off / logind Suspend            |
// |   sleep                                        |                                             |
// | the session locked                             | logind Session.Lock                         |
// | any command-line tool                          | none: it fails without starting anything    |
//
// So the switches' own rules (one inhibitor, the idle-time memory, the closing reads) run
// unchanged over the real services, and a service that does not answer gives their failures.
// The appearance and the idle time come from GSettingsPreferences. No application runs or is
// installed as far as the switches can tell. Any thread.
class LinuxSwitchDesktop final : public Power,
                                 public Appearance,
                                 public AutomationPermission,
                                 public RunningApps,
                                 public AppCatalog,
                                 public ProcessLauncher,
                                 public SystemPower,
                                 public ScreenSaver {
public:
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

    // RunningApps: none.
    std::vector<RunningApp> runningApplications() const override { return {}; }
    std::optional<RunningApp> application(std::int32_t) const override { return std::nullopt; }
    std::vector<RunningApp> applications(const std::string&) const override { return {}; }
    std::optional<RunningApp> frontmostApplication() const override { return std::nullopt; }
    bool hide(std::int32_t) override { return false; }
    bool unhide(std::int32_t) override { return false; }
    bool activate(std::int32_t) override { return false; }
    bool terminate(std::int32_t) override { return false; }
    [[nodiscard]] Subscription observe(const std::string&, Observer) override { return {}; }

    // AppCatalog: none installed.
    std::optional<std::string> applicationPath(const std::string&) override { return std::nullopt; }
    void openApplication(const std::string& path, Opened done) override;
    std::vector<Folder> applicationFolders() const override { return {}; }
    std::string appSuffix() const override { return ".desktop"; }
    std::optional<std::string> bundleIdentifier(const std::filesystem::path&) const override { return std::nullopt; }
    std::string displayName(const std::filesystem::path& path) const override { return path.filename().string(); }
    std::optional<RgbaImage> iconForFile(const std::filesystem::path&, int) const override { return std::nullopt; }
    bool openURL(const std::string&) override { return false; }

    // ProcessLauncher: no tool starts here.
    Launched launch(const std::vector<std::string>& argv, const LaunchOptions& options = {}) override;

    // SystemPower: logind locks and suspends, DPMS turns the display off.
    PowerOutcome lock() override;
    PowerOutcome sleep() override;
    PowerOutcome displayOff() override;

    // ScreenSaver: the desktop's screen saver service, and the idle delay from GSettings.
    bool running() override;
    void start(Started done) override;
    void end() override;
    std::optional<std::int64_t> idleTime() override;
    bool setIdleTime(std::int64_t seconds) override;

private:
    MainLoopPtr mainLoop_;
    std::shared_ptr<GSettingsPreferences> settings_;
    std::shared_ptr<SessionServices> session_;
    std::shared_ptr<DpmsDisplay> dpms_;
    std::mutex lock_;
    std::map<std::uint32_t, int> inhibitors_;  // assertion id → inhibitor descriptor
    std::uint32_t nextID_ = 1;
};

}  // namespace brevanto
