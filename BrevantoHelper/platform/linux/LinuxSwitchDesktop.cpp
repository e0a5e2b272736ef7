#include "platform/linux/LinuxSwitchDesktop.h"

#include <unistd.h>

#include <cerrno>

#include "platform/linux/DpmsDisplay.h"
#include "platform/linux/GSettingsPreferences.h"
#include "platform/linux/SessionServices.h"

namespace brevanto {

namespace {

constexpr const char* kScreenSaverEngine = "com.apple.ScreenSaver.Engine";
constexpr const char* kPmset = "/usr/bin/pmset";
constexpr std::uint16_t kKeyQ = 12;
constexpr std::uint64_t kControlCommand = 0x40000 | 0x100000;
// The screen saver has no process of its own here; this pid only ever comes back to terminate().
constexpr std::int32_t kScreenSaverPid = 0;

// A tool answered in-process: it has already ended.
class EndedTool final : public ChildProcess {
public:
    explicit EndedTool(ExitStatus status) : status_(status) {}
    int pid() const override { return 0; }
    ExitStatus wait() override { return status_; }
    std::optional<ExitStatus> waitFor(Duration) override { return status_; }
    bool terminate() override { return false; }
    std::string output() const override { return {}; }
    std::string errorOutput() const override { return {}; }

private:
    ExitStatus status_;
};

ProcessLauncher::Launched ended(int code) { return {std::make_shared<EndedTool>(ExitStatus{code, false}), std::nullopt}; }
ProcessLauncher::Launched notStarted(const std::string& program, const std::string& why) {
    return {nullptr, toolName(program) + ": " + why};
}

}  // namespace

LinuxSwitchDesktop::LinuxSwitchDesktop(MainLoopPtr mainLoop, std::shared_ptr<GSettingsPreferences> settings,
                                       std::shared_ptr<SessionServices> session, std::shared_ptr<DpmsDisplay> dpms)
    : mainLoop_(std::move(mainLoop)),
      settings_(std::move(settings)),
      session_(std::move(session)),
      dpms_(std::move(dpms)) {}

LinuxSwitchDesktop::~LinuxSwitchDesktop() {
    for (const auto& [id, fd] : inhibitors_) ::close(fd);
}

std::shared_ptr<PlatformBundle> LinuxSwitchDesktop::forSwitches(const PlatformBundle& platform) {
    auto desktop = std::dynamic_pointer_cast<LinuxSwitchDesktop>(platform.power);
    if (!desktop || !platform.preferences) return nullptr;
    auto own = std::make_shared<PlatformBundle>(platform);
    // No script runs here: the appearance is set through the desktop itself.
    own->scripts = nullptr;
    own->automation = desktop;
    own->apps = desktop;
    own->appCatalog = desktop;
    own->launcher = desktop;
    own->keys = desktop;
    own->accessibility = desktop;
    // No settings pane opens here: nothing asks for consent.
    own->settingsPanes = nullptr;
    return own;
}

std::string LinuxSwitchDesktop::describe() const {
    std::string text = settings_->describe();
    if (session_->logindAnswers()) text += ", logind";
    if (session_->screenSaverAnswers()) text += ", ScreenSaver";
    if (dpms_) text += ", " + dpms_->describe();
    return text;
}

int LinuxSwitchDesktop::createAssertion(const std::string&, std::uint32_t, const std::string& name, std::uint32_t& id) {
    // The idle inhibitor keeps the screen from blanking and locking, as the display-sleep
    // assertion does; it lasts while its descriptor is open.
    const int fd = session_->inhibit("idle", inhibitorOwner, name, "block");
    if (fd < 0) return fd;
    std::lock_guard guard(lock_);
    id = nextID_++;
    inhibitors_.emplace(id, fd);
    return 0;
}

int LinuxSwitchDesktop::releaseAssertion(std::uint32_t id) {
    std::lock_guard guard(lock_);
    const auto it = inhibitors_.find(id);
    if (it == inhibitors_.end()) return -EINVAL;
    ::close(it->second);
    inhibitors_.erase(it);
    return 0;
}

int LinuxSwitchDesktop::declareUserActivity(const std::string&, std::uint32_t& id) {
    // Activity ends the screen saver and wakes the display: done when either service took it.
    const bool screenSaverEnded = !session_->setScreenSaverActive(false);
    const bool displayWoken = dpms_ && dpms_->setAsleep(false);
    if (!screenSaverEnded && !displayWoken) return -ENODEV;
    id = 0;  // nothing to release: releaseAssertion(0) finds nothing
    return 0;
}

bool LinuxSwitchDesktop::mainDisplayAsleep() { return dpms_ && dpms_->asleep(); }

std::optional<std::string> LinuxSwitchDesktop::sleepRefusal() { return session_->canSuspend(); }

AppearanceOutcome LinuxSwitchDesktop::setDark(bool on) {
    if (settings_->setColorScheme(on ? GSettingsPreferences::preferDark : GSettingsPreferences::defaultScheme)) return {};
    return {AppearanceOutcome::Kind::failed,
            "the desktop's color-scheme setting (GSettings org.gnome.desktop.interface) is missing or locked",
            std::nullopt};
}

std::optional<int> LinuxSwitchDesktop::determine(const std::string&, const std::string&, const std::string&, bool) {
    return AutomationPermission::allowed;
}

std::optional<RunningApp> LinuxSwitchDesktop::screenSaver() const {
    if (!session_->screenSaverActive().value_or(false)) return std::nullopt;
    RunningApp app;
    app.pid = kScreenSaverPid;
    app.bundleID = kScreenSaverEngine;
    app.name = "ScreenSaver";
    app.activationPolicy = ActivationPolicy::accessory;
    return app;
}

std::vector<RunningApp> LinuxSwitchDesktop::runningApplications() const {
    if (auto app = screenSaver()) return {*app};
    return {};
}

std::optional<RunningApp> LinuxSwitchDesktop::application(std::int32_t pid) const {
    if (pid != kScreenSaverPid) return std::nullopt;
    return screenSaver();
}

std::vector<RunningApp> LinuxSwitchDesktop::applications(const std::string& bundleID) const {
    if (bundleID != kScreenSaverEngine) return {};
    return runningApplications();
}

bool LinuxSwitchDesktop::terminate(std::int32_t pid) {
    return pid == kScreenSaverPid && !session_->setScreenSaverActive(false);
}

std::optional<std::string> LinuxSwitchDesktop::applicationPath(const std::string& bundleID) {
    if (bundleID != kScreenSaverEngine) return std::nullopt;
    return std::string(screenSaverService);
}

void LinuxSwitchDesktop::openApplication(const std::string& path, Opened done) {
    ErrorText error = path == screenSaverService ? session_->setScreenSaverActive(true)
                                                 : ErrorText(path + " is not installed");
    mainLoop_->post([done = std::move(done), error = std::move(error)] { done(error); });
}

ProcessLauncher::Launched LinuxSwitchDesktop::launch(const std::vector<std::string>& argv, const LaunchOptions&) {
    if (argv.empty()) return {nullptr, std::string("no program to start")};
    if (argv.front() != kPmset || argv.size() != 2) return notStarted(argv.front(), "not available on this desktop");
    if (argv[1] == "displaysleepnow") {
        if (!dpms_) return notStarted(argv.front(), "the display has no power management (DPMS)");
        return ended(dpms_->setAsleep(true) ? 0 : 1);
    }
    if (argv[1] == "sleepnow") return ended(session_->suspend() ? 1 : 0);
    return ended(1);
}

bool LinuxSwitchDesktop::canMakeKeyEvent(std::uint16_t keyCode) const { return keyCode == kKeyQ; }

bool LinuxSwitchDesktop::postKey(std::uint16_t keyCode, bool down, std::optional<std::uint64_t> flags) {
    if (keyCode != kKeyQ || flags.value_or(0) != kControlCommand) return false;
    // The shortcut locks on its key-down; its key-up has nothing left to do.
    if (!down) return true;
    return !session_->lockSession();
}

}  // namespace brevanto
