/*
 * Carries out what the switches ask for through GSettings, the session services and DPMS, with one
 * object behind several service interfaces. forSwitches puts that object into a copy of the
 * platform bundle; the calls then go straight to the matching service and turn its error text or
 * code into the outcome the interface expects. Its own changing state is the inhibitor map and the
 * id counter, both used under lock_ while the object lives. dpms_ may be null, so it is tested
 * before use.
 */
#include "platform/linux/LinuxSwitchDesktop.h"

#include <unistd.h>

#include <cerrno>

#include "platform/linux/DpmsDisplay.h"
#include "platform/linux/GSettingsPreferences.h"
#include "platform/linux/SessionServices.h"

namespace brevanto {

namespace {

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

// Closing a descriptor ends its inhibitor, so assertions nobody released end with this object. No
// lock is taken: no other thread may still be calling during destruction.
LinuxSwitchDesktop::~LinuxSwitchDesktop() {
    for (const auto& [id, fd] : inhibitors_) ::close(fd);
}

std::shared_ptr<PlatformBundle> LinuxSwitchDesktop::forSwitches(const PlatformBundle& platform) {
    // The same object is reused for the other interfaces below, so they share one inhibitor map
    // and one session connection.
    auto desktop = std::dynamic_pointer_cast<LinuxSwitchDesktop>(platform.power);
    if (!desktop || !platform.preferences) return nullptr;
    // Working on a copy leaves the caller's bundle as it was; entries not assigned below carry
    // over.
    auto own = std::make_shared<PlatformBundle>(platform);
    // No script runs here: the appearance is set through the desktop itself.
    own->scripts = nullptr;
    own->automation = desktop;
    own->apps = desktop;
    own->appCatalog = desktop;
    own->launcher = desktop;
    // Lock, sleep and display sleep go through the desktop itself: no key event, no trust.
    own->keys = nullptr;
    own->accessibility = nullptr;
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
    // A negative result is the error itself and goes to the caller; id is then left untouched.
    if (fd < 0) return fd;
    // Taken only after the service has answered, so a slow inhibit call does not hold up a release
    // on another thread.
    std::lock_guard guard(lock_);
    // Ids count from 1, which leaves 0 free for declareUserActivity.
    id = nextID_++;
    inhibitors_.emplace(id, fd);
    return 0;
}

int LinuxSwitchDesktop::releaseAssertion(std::uint32_t id) {
    std::lock_guard guard(lock_);
    const auto it = inhibitors_.find(id);
    // A second release of an id ends here, because the first erased it. Closing twice could hit an
    // unrelated descriptor that has since been given the same number.
    if (it == inhibitors_.end()) return -EINVAL;
    ::close(it->second);
    inhibitors_.erase(it);
    return 0;
}

int LinuxSwitchDesktop::declareUserActivity(const std::string&, std::uint32_t& id) {
    // Activity ends the screen saver and wakes the display: done when either service took it.
    const bool screenSaverEnded = !session_->setScreenSaverActive(false);
    // A statement of its own, not the right side of an ||: the display must be woken even when the
    // screen saver call has already succeeded.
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

void LinuxSwitchDesktop::openApplication(const std::string& path, Opened done) {
    // Posted, not called directly, so done does not run inside the caller's own call.
    mainLoop_->post([done = std::move(done), error = path + " is not installed"] { done(error); });
}

ProcessLauncher::Launched LinuxSwitchDesktop::launch(const std::vector<std::string>& argv, const LaunchOptions&) {
    if (argv.empty()) return {nullptr, std::string("no program to start")};
    return notStarted(argv.front(), "not available on this desktop");
}

PowerOutcome LinuxSwitchDesktop::lock() {
    // An ErrorText that holds something means failure, and its text becomes the outcome's message.
    if (ErrorText error = session_->lockSession()) return {PowerOutcome::Kind::failed, *error, std::nullopt};
    return {};
}

PowerOutcome LinuxSwitchDesktop::sleep() {
    if (ErrorText error = session_->suspend()) return {PowerOutcome::Kind::failed, *error, std::nullopt};
    return {};
}

PowerOutcome LinuxSwitchDesktop::displayOff() {
    if (!dpms_) return {PowerOutcome::Kind::unavailable, "the display has no power management (DPMS)", std::nullopt};
    if (!dpms_->setAsleep(true)) return {PowerOutcome::Kind::failed, "the display did not turn off", std::nullopt};
    return {};
}

// A service that gives no answer counts as not showing.
bool LinuxSwitchDesktop::running() { return session_->screenSaverActive().value_or(false); }

void LinuxSwitchDesktop::start(Started done) {
    ScreenSaverStart started;
    // The service is asked here, on the calling thread; only the report goes to the main loop,
    // with its own copy of the result.
    if (ErrorText error = session_->setScreenSaverActive(true)) started = {ScreenSaverStart::Kind::failed, *error};
    mainLoop_->post([done = std::move(done), started = std::move(started)] { done(started); });
}

void LinuxSwitchDesktop::end() {
    if (running()) (void)session_->setScreenSaverActive(false);
}

std::optional<std::int64_t> LinuxSwitchDesktop::idleTime() { return settings_->idleTime(); }

bool LinuxSwitchDesktop::setIdleTime(std::int64_t seconds) { return settings_->setIdleTime(seconds); }

}  // namespace brevanto
