#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/MacSwitches.h"
#include "core/settings/UserDefaults.h"
#include "mac/MacScreenSaver.h"
#include "mac/ScriptSystemPower.h"
#include "platform/Appearance.h"
#include "support/ImmediateNote.h"
#include "platform/PlatformBundle.h"
#include "platform/Preferences.h"
#include "runtime/Observable.h"
#include "wire/NowPlaying.h"

namespace brevanto::mac {

// The outcome of setting dark mode.
using DarkModeOutcome = AppearanceOutcome;

// The screen saver's idle time in whole seconds when the stored value is a number (a real one by
// its integer part); none otherwise.
std::optional<std::int64_t> idleSeconds(const std::optional<PreferenceValue>& value);

// The command-line tools the switches run, by path; tests point them at scripts of their own.
struct SwitchTools {
    std::string pmset = ScriptSystemPower::pmsetPath;
    std::string defaults = "/usr/bin/defaults";
    std::string killall = "/usr/bin/killall";
    std::string open = "/usr/bin/open";
};

// The platform's own forms of what the switches act through; each one left empty takes the
// Mac's: System Events' dark-mode script on the platform's scripts, the power tool and the lock
// shortcut on its launcher and keys, the screen saver engine among its apps.
struct SwitchPorts {
    std::shared_ptr<Appearance> appearance;
    std::shared_ptr<SystemPower> power;
    std::shared_ptr<ScreenSaver> screenSaver;
};

// The six Mac switches: reading them, noticing changes, setting them; lock and sleep; the
// System Events permission that dark mode needs. Main loop only, except where a member says
// otherwise. Create it with make(): timers, notes and observers hold it weakly.
class MacSwitches final : public brevanto::MacSwitches, public std::enable_shared_from_this<MacSwitches> {
public:
    using Tools = SwitchTools;

    static constexpr const char* finder = "com.apple.finder";
    static constexpr const char* screenSaverEngine = MacScreenSaver::engine;
    static constexpr const char* systemEvents = "com.apple.systemevents";
    static constexpr const char* queueLabel = "com.zentrovia.brevanto.switches";
    static constexpr std::int64_t defaultIdleTime = 1200;

    // `defaults` keeps the idle time to restore; the platform needs preferences, power, apps,
    // scripts, automation, an app catalog and a launcher (see available()).
    static std::shared_ptr<MacSwitches> make(PlatformPtr platform, std::shared_ptr<UserDefaults> defaults,
                                             Tools tools = {}, SwitchPorts ports = {});
    MacSwitches(PlatformPtr platform, std::shared_ptr<UserDefaults> defaults, Tools tools, SwitchPorts ports = {});
    ~MacSwitches() override;
    // Whether `platform` has every service the switches act through.
    static bool available(const PlatformBundle& platform);

    // Watching and reading.
    void start() override;
    double interval() const override { return interval_; }
    void setInterval(double seconds) override { interval_ = seconds; }
    bool hasTimer() const override { return timer_ != 0; }
    void startPolling() override;
    // The desktop is read on the switches queue, after any change asked before; the states are
    // compared, logged and reported on the main loop.
    void read(StatesCompletion done) override;
    std::vector<SwitchState> current() const override { return current_; }
    // Reads now and again 0.6 s later.
    void noteArrived();

    // Setting.
    void set(MacSwitch which, bool on, ErrorCompletion done) override;
    // Blocking, and like the others below run on the switches queue.
    ErrorText setKeepAwake(bool on);
    ErrorText setDesktopIcons(bool shown) const;
    // `done` on the main loop.
    void startScreenSaver(ErrorCompletion done) const;
    ErrorText declareUserActivity(const std::string& reason) const;
    ErrorText setScreenSaverEnabled(bool on) const;
    DarkModeOutcome setDarkMode(bool on) const;

    // Lock, sleep and the permission. The lock's key events go out from the switches queue.
    void perform(MacAction action, ErrorCompletion done) override;
    void allow(MacSwitch which, std::function<void()> done) override;
    // Blocking, touches no state; called off the main loop only.
    std::optional<PlayerAccess> systemEventsAccess(bool ask) const;
    // Blocking: none when the tool ended with 0.
    ErrorText runTool(const std::string& path, const std::vector<std::string>& arguments) const;

private:
    // Blocking: the six states as the desktop shows them, with keep-awake and the permission
    // flag left for the main loop to fill in.
    std::vector<SwitchState> readDesktop() const;
    // Main loop: completes a read with the main loop's own state.
    void readArrived(std::vector<SwitchState> states, const StatesCompletion& done);
    // The one place a power outcome becomes the text phones see: the lock's in its own words,
    // the display's in the power tool's.
    static ErrorText lockError(const PowerOutcome& outcome);
    ErrorText displayOffError(const PowerOutcome& outcome) const;
    void checkSystemEventsAtStart();
    void setDarkModeSwitch(bool on, ErrorCompletion finish);
    void afterSystemEventsAsked(bool on, std::optional<PlayerAccess> asked, ErrorCompletion finish);
    void runDarkModeScript(bool on, ErrorCompletion finish);
    // The closing steps of every set: log, read, the later read, the answer.
    void finishSet(MacSwitch which, bool on, ErrorText error, const ErrorCompletion& done);
    void readLater(Duration delay);
    // `work` on the switches queue, then `finish` with its result on the main loop.
    void onQueue(std::function<ErrorText()> work, ErrorCompletion finish);

    PlatformPtr platform_;
    MainLoopPtr mainLoop_;
    std::shared_ptr<UserDefaults> defaults_;
    Tools tools_;
    std::shared_ptr<Appearance> appearance_;
    std::shared_ptr<SystemPower> systemPower_;
    std::shared_ptr<ScreenSaver> screenSaver_;
    std::vector<SwitchState> current_;
    // The keep-awake assertion as of the last answer; the main loop's copy.
    std::optional<std::uint32_t> assertion_;
    // The helper may not script System Events: the dark-mode switch needs the permission.
    bool darkModeRefused_ = false;
    TimerID timer_ = 0;
    // The distributed-note targets, kept so that their registrations stay.
    std::vector<std::shared_ptr<ImmediateNote>> notes_;
    Subscription appearanceObservation_;
    std::vector<Subscription> workspaceObservations_;
    ExecutorPtr scripts_;
    // The keep-awake assertion; only the switches queue touches it.
    std::optional<std::uint32_t> heldAssertion_;
    double interval_ = 3.0;
};

}  // namespace brevanto::mac
