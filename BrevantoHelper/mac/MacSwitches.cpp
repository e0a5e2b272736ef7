/*
 * Keeps current_ in step with the Mac's six switches. Timer ticks, distributed notes, appearance
 * changes and workspace events all lead to read(), which runs readDesktop() on the scripts_ queue
 * and posts the result back to the main loop. There readArrived() adds the values that only the
 * main loop holds, compares the result with current_ and calls onChange on a difference.
 * readDesktop() therefore stays away from current_, assertion_ and darkModeRefused_. Callbacks
 * hold the object weakly, so start() works only on one owned by a shared_ptr.
 */
#include "mac/MacSwitches.h"

#include <cmath>

#include "mac/ScriptAppearance.h"
#include "platform/AppCatalog.h"
#include "platform/AutomationPermission.h"
#include "platform/NotificationCenter.h"
#include "platform/Power.h"
#include "platform/Preferences.h"
#include "platform/ProcessLauncher.h"
#include "platform/RunningApps.h"
#include "platform/ScriptHost.h"
#include "wire/Codec.h"

namespace brevanto::mac {

namespace {

// readDesktop() returns its states in this order, and readArrived() pairs old and new states by
// index, so the order must stay the same for the whole run.
constexpr MacSwitch kAllSwitches[] = {MacSwitch::darkMode,    MacSwitch::keepAwake,          MacSwitch::hideDesktop,
                                      MacSwitch::screenSaver, MacSwitch::screenSaverEnabled, MacSwitch::displayOff};

constexpr const char* kWatchedNotes[] = {"com.apple.screensaver.didstart", "com.apple.screensaver.didstop",
                                         "AppleInterfaceThemeChangedNotification"};

std::string caseName(MacSwitch which) {
    // The enumerator's value is the index, so the names table must follow the enumerators' order.
    return std::string(codec::EnumNames<MacSwitch>::names[static_cast<std::size_t>(which)]);
}

std::string lowerASCII(std::string text) {
    for (char& c : text) {
        // Only A to Z change; bytes of other UTF-8 characters pass through, whatever the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Finder's "CreateDesktop" holds false: the desktop icons are hidden. Numbers count only when
// they are exactly 0 or 1; anything else (missing, 2, "off", another type) means shown.
bool createDesktopIsFalse(const std::optional<PreferenceValue>& value) {
    if (!value) return false;
    if (const bool* flag = std::get_if<bool>(&*value)) return !*flag;
    if (const auto* whole = std::get_if<std::int64_t>(&*value)) return *whole == 0;
    if (const double* real = std::get_if<double>(&*value)) return *real == 0.0;
    if (const auto* text = std::get_if<std::string>(&*value)) {
        const std::string lower = lowerASCII(*text);
        // "NO" and "False" count as false after lowering, but nothing is trimmed or parsed: " 0"
        // and "00" leave the icons shown.
        return lower == "0" || lower == "false" || lower == "no";
    }
    return false;
}

}  // namespace

std::shared_ptr<MacSwitches> MacSwitches::make(PlatformPtr platform, std::shared_ptr<UserDefaults> defaults, Tools tools,
                                               SwitchPorts ports) {
    return std::make_shared<MacSwitches>(std::move(platform), std::move(defaults), std::move(tools), std::move(ports));
}

// The initializers read platform_ and tools_, not the parameters, which have been moved from by
// then. This relies on both being declared before the ports in the class; reordering the members
// would break it.
MacSwitches::MacSwitches(PlatformPtr platform, std::shared_ptr<UserDefaults> defaults, Tools tools, SwitchPorts ports)
    : platform_(std::move(platform)),
      mainLoop_(platform_->runtime.mainLoop),
      defaults_(std::move(defaults)),
      tools_(std::move(tools)),
      appearance_(ports.appearance ? std::move(ports.appearance) : std::make_shared<ScriptAppearance>(platform_->scripts)),
      systemPower_(ports.power ? std::move(ports.power)
                               : std::make_shared<ScriptSystemPower>(platform_->launcher, platform_->keys,
                                                                     platform_->accessibility, tools_.pmset)),
      screenSaver_(ports.screenSaver ? std::move(ports.screenSaver) : std::make_shared<MacScreenSaver>(platform_)),
      scripts_(platform_->runtime.makeQueue(queueLabel)) {}

MacSwitches::~MacSwitches() {
    // Zero stands for no timer. The other callbacks need no cancelling here, because they find
    // their weak pointer expired.
    if (timer_ != 0) mainLoop_->cancel(timer_);
}

// Keys and accessibility are not required: ScriptSystemPower takes them as null, and lock() then
// answers with notAllowed or unavailable.
bool MacSwitches::available(const PlatformBundle& platform) {
    return platform.preferences && platform.power && platform.apps && platform.scripts && platform.automation &&
           platform.appCatalog && platform.launcher && platform.notifications;
}

// Call it once. startPolling() replaces its timer, but a second call would add another set of
// notes and workspace observers, and each event would be read twice.
void MacSwitches::start() {
    std::weak_ptr<MacSwitches> weak = weak_from_this();
    const MainLoopPtr loop = mainLoop_;

    // The appearance may change on any thread: only hop to the main loop from there.
    appearanceObservation_ = platform_->preferences->observeAppearance([weak, loop] {
        // The loop is captured by itself, so the callback touches no member of this object on the
        // foreign thread.
        loop->post([weak] {
            if (auto self = weak.lock()) self->read({});
        });
    });

    for (const char* name : kWatchedNotes) {
        auto note = ImmediateNote::create([weak](const Notification&) {
            if (auto self = weak.lock()) self->noteArrived();
        });
        platform_->notifications->addObserver(note, name);
        notes_.push_back(std::move(note));
    }

    // Only Finder (its desktop preference) and the screen saver engine matter among apps.
    auto appChanged = [weak](const WorkspaceNote& note) {
        // A note without an app or a bundle ID cannot be matched and is dropped.
        if (!note.app || !note.app->bundleID) return;
        const std::string& id = *note.app->bundleID;
        if (id != finder && id != screenSaverEngine) return;
        if (auto self = weak.lock()) self->read({});
    };
    workspaceObservations_.push_back(platform_->apps->observe(WorkspaceNote::didLaunch, appChanged));
    workspaceObservations_.push_back(platform_->apps->observe(WorkspaceNote::didTerminate, appChanged));
    auto screensChanged = [weak](const WorkspaceNote&) {
        if (auto self = weak.lock()) self->read({});
    };
    workspaceObservations_.push_back(platform_->apps->observe(ScreensNote::didSleep, screensChanged));
    workspaceObservations_.push_back(platform_->apps->observe(ScreensNote::didWake, screensChanged));

    startPolling();
    read({});
    checkSystemEventsAtStart();
}

void MacSwitches::startPolling() {
    // Cancelling first keeps one timer at a time. setInterval() only stores its number, so a new
    // interval takes effect when this method runs again.
    if (timer_ != 0) mainLoop_->cancel(timer_);
    std::weak_ptr<MacSwitches> weak = weak_from_this();
    timer_ = mainLoop_->every(seconds(interval_), [weak] {
        if (auto self = weak.lock()) self->read({});
    });
}

void MacSwitches::noteArrived() {
    read({});
    // The second read picks up a value that settles just after the note, without waiting for the
    // next poll, 3 s away by default.
    readLater(seconds(0.6));
}

void MacSwitches::readLater(Duration delay) {
    std::weak_ptr<MacSwitches> weak = weak_from_this();
    mainLoop_->postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->read({});
    });
}

void MacSwitches::read(StatesCompletion done) {
    std::weak_ptr<MacSwitches> weak = weak_from_this();
    scripts_->post([weak, loop = mainLoop_, done = std::move(done)]() mutable {
        std::vector<SwitchState> states;
        // If the object is already gone here, the states stay empty, and that empty list is what a
        // waiting request receives.
        if (auto self = weak.lock()) states = self->readDesktop();
        loop->post([weak, states = std::move(states), done = std::move(done)]() mutable {
            if (auto self = weak.lock()) {
                self->readArrived(std::move(states), done);
            } else if (done) {
                done(states);  // a request still gets its answer while the helper quits
            }
        });
    });
}

std::vector<SwitchState> MacSwitches::readDesktop() const {
    Preferences& preferences = *platform_->preferences;
    std::vector<SwitchState> states;
    states.reserve(std::size(kAllSwitches));
    for (MacSwitch which : kAllSwitches) {
        SwitchState state;
        state.id = which;
        switch (which) {
            case MacSwitch::darkMode:
                // No match at all compares unequal to darkAqua, so it reads as off.
                state.on = preferences.bestAppearanceMatch({appearance::darkAqua, appearance::aqua}) ==
                           std::optional<std::string>(appearance::darkAqua);
                break;
            case MacSwitch::keepAwake:
                break;
            case MacSwitch::hideDesktop:
                (void)preferences.synchronizeApp(finder);
                state.on = createDesktopIsFalse(preferences.appValue("CreateDesktop", finder));
                break;
            case MacSwitch::screenSaver:
                state.on = screenSaver_->running();
                break;
            case MacSwitch::screenSaverEnabled: {
                // A missing or non-numeric idle time means the screen saver still starts.
                const auto idle = screenSaver_->idleTime();
                // An idle time of 1200 gives on; 0 or a negative one gives off.
                state.on = !idle || *idle > 0;
                break;
            }
            case MacSwitch::displayOff:
                state.on = platform_->power->mainDisplayAsleep();
                break;
        }
        states.push_back(state);
    }
    return states;
}

void MacSwitches::readArrived(std::vector<SwitchState> states, const StatesCompletion& done) {
    // Both values go in before the comparison. Without them a held keep-awake would look switched
    // off and differ from current_ at each read.
    for (auto& state : states) {
        if (state.id == MacSwitch::darkMode) state.needsPermission = darkModeRefused_;
        if (state.id == MacSwitch::keepAwake) state.on = assertion_.has_value();
    }

    if (states != current_) {
        // The first result has nothing to be compared with, so it is reported through onChange but
        // not logged.
        if (!current_.empty() && log) {
            std::string changes;
            const std::size_t count = std::min(current_.size(), states.size());
            for (std::size_t i = 0; i < count; ++i) {
                if (current_[i] == states[i]) continue;
                if (!changes.empty()) changes += ", ";
                changes += caseName(states[i].id) + (states[i].on ? " on" : " off");
            }
            log("[switch] now " + changes);
        }
        // Stored before onChange runs, so a callback that asks current() gets the new states.
        current_ = states;
        if (onChange) onChange(current_);
    }
    // The request is answered even when nothing changed, and after onChange when something did.
    if (done) done(states);
}

// 300.9 gives 300 and true gives 1, while text such as "300" gives none, unlike
// createDesktopIsFalse(), which accepts text.
std::optional<std::int64_t> idleSeconds(const std::optional<PreferenceValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* whole = std::get_if<std::int64_t>(&*value)) return *whole;
    if (const double* real = std::get_if<double>(&*value)) {
        // A real number counts by its integer part; one beyond the integers saturates.
        if (std::isnan(*real)) return 0;
        // Converting a double outside the integer's range is undefined in C++. The limit lies a
        // little below INT64_MAX, about 9.223e18, so whatever passes both checks fits the cast.
        if (*real >= 9.2e18) return INT64_MAX;
        if (*real <= -9.2e18) return INT64_MIN;
        return static_cast<std::int64_t>(*real);
    }
    if (const bool* flag = std::get_if<bool>(&*value)) return *flag ? 1 : 0;
    return std::nullopt;
}

}  // namespace brevanto::mac
