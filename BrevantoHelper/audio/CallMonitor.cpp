/*
 * Polls the desktop for microphone and camera use, works out which call is on, and reports a
 * CallState when it differs from the last one. Each round has two halves: readDesktop() does the
 * slow reading on the queue, then settle() and report() finish on the main loop, where the system
 * mute is asked and onChange runs. Without a queue both halves run inline. perform() acts on the
 * call that the last settle() stored and then asks for fresh polls. Pending jobs hold weak
 * pointers, so the monitor must be owned by a shared_ptr.
 */
#include "audio/CallMonitor.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "audio/AudioProperties.h"
#include "platform/WindowList.h"

namespace brevanto::audio {

using namespace audiohal;

namespace {

// A list of object ids; an unreadable or too short one is empty.
template <class Hal>
std::vector<std::uint32_t> idList(Hal& hal, AudioObjectID object, const AudioPropertyAddress& address) {
    // The size is asked first, then the data. A size of 10 bytes gives room for 2 ids, and the
    // second call is told 8 bytes, so it cannot write past the vector.
    std::uint32_t size = 0;
    if (hal.getPropertyDataSize(object, address, size) != noErr || size < sizeof(std::uint32_t)) return {};
    std::vector<std::uint32_t> ids(size / sizeof(std::uint32_t));
    size = std::uint32_t(ids.size() * sizeof(std::uint32_t));
    if (hal.getPropertyData(object, address, size, ids.data()) != noErr) return {};
    // The list can shrink between the two calls; cutting to the size actually written drops the
    // zero ids left at the end.
    ids.resize(size / sizeof(std::uint32_t));
    return ids;
}

// An absent property, a failed read and a value of the wrong size all give none. Each caller
// decides what unknown means for it.
template <class Hal>
std::optional<std::uint32_t> uint32Property(Hal& hal, AudioObjectID object, const AudioPropertyAddress& address) {
    if (!hal.hasProperty(object, address)) return std::nullopt;
    std::uint32_t value = 0;
    std::uint32_t size = sizeof(value);
    if (hal.getPropertyData(object, address, size, &value) != noErr || size != sizeof(value)) return std::nullopt;
    return value;
}

template <class Hal>
std::optional<std::string> stringProperty(Hal& hal, AudioObjectID object, const AudioPropertyAddress& address) {
    std::optional<std::string> value;
    if (hal.getStringProperty(object, address, value) != noErr) return std::nullopt;
    return value;
}

// Whole seconds and the fraction apart: nanoseconds since 1970 are too many for a double.
double unixSeconds(WallTime time) {
    const auto since = time.time_since_epoch();
    // Rounding down keeps the fraction from going negative: 0.25 s before 1970 splits into -1 and
    // 0.75.
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    return double(whole.count()) + std::chrono::duration<double>(since - whole).count();
}

// The apps whose controls CallApps::read() can deliver. For the others an empty action list is
// normal and is no reason to reuse an older reading.
bool readsActions(CallApp app) { return app == CallApp::teams || app == CallApp::zoom || app == CallApp::meet; }

}  // namespace

std::shared_ptr<CallMonitor> CallMonitor::make(const PlatformPtr& platform) {
    Services services;
    services.audio = platform->audio;
    services.cameras = platform->cameras;
    services.apps = platform->apps;
    services.mainLoop = platform->runtime.mainLoop;
    services.callApps =
        std::make_shared<CallApps>(platform->accessibility, platform->apps, platform->keys, platform->runtime.mainLoop);
    if (auto list = platform->windows) {
        // Window titles name a call in a browser tab before its elements are published.
        services.callApps->titlesFrom([list](std::int32_t pid) {
            std::vector<std::string> titles;
            const nlohmann::json windows = list->copyWindowInfo(WindowList::optionAll, 0);
            if (!windows.is_array()) return titles;
            for (const auto& window : windows) {
                const auto owner = window.find(WindowList::ownerPID);
                const auto name = window.find(WindowList::name);
                // Entries without an integer owner are passed over before the pid is compared;
                // get() is reached just for numbers.
                if (owner == window.end() || !owner->is_number_integer() || owner->get<std::int64_t>() != pid) continue;
                if (name != window.end() && name->is_string()) titles.push_back(name->get<std::string>());
            }
            return titles;
        });
    }
    services.ownPID = std::int32_t(::getpid());
    services.queue = platform->runtime.makeQueue(kQueueLabel);
    // Must come before the first action. Polls and actions then share one queue, and the main loop
    // is spared the waits in both.
    services.callApps->actionsOn(services.queue);
    return std::make_shared<CallMonitor>(std::move(services));
}

CallMonitor::CallMonitor(Services services) : services_(std::move(services)) {
    // What answers until the model installs its own.
    systemMicMuted = [] { return std::optional<bool>(); };
    // Answers inline, which is fine because setSystemMute() passes a completion that posts to the
    // main loop.
    setSystemMicMuted = [](bool, ErrorCompletion done) { done(std::string("no microphone")); };
}

// A timer id of 0 means that none was started.
CallMonitor::~CallMonitor() {
    if (timer_ != 0) services_.mainLoop->cancel(timer_);
}

// Calling it again replaces the timer, so two never run side by side, and the current interval_
// takes effect.
void CallMonitor::start() {
    if (timer_ != 0) services_.mainLoop->cancel(timer_);
    std::weak_ptr<CallMonitor> weak = weak_from_this();
    timer_ = services_.mainLoop->every(seconds(interval_), [weak] {
        if (auto monitor = weak.lock()) monitor->poll();
    });
}

template <class Work, class Then>
void CallMonitor::offMain(Work work, Then then) {
    // Without a queue, `work` and `then` have both finished when this returns. With one, `then`
    // comes later on the main loop, so callers must not count on either.
    if (!services_.queue) {
        then(work());
        return;
    }
    // The loop is captured itself, not through the monitor, so the result can be posted even if
    // the monitor has gone meanwhile.
    services_.queue->post([loop = services_.mainLoop, work = std::move(work), then = std::move(then)]() mutable {
        auto result = work();
        loop->post([result = std::move(result), then = std::move(then)]() mutable { then(std::move(result)); });
    });
}

void CallMonitor::poll() {
    // One round at a time. However many requests arrive during it, they add up to a single further
    // round, which starts after the report and sees the newest state.
    if (polling_) {
        pollAgain_ = true;
        return;
    }
    polling_ = true;
    std::weak_ptr<CallMonitor> weak = weak_from_this();
    offMain(
        [weak]() -> std::optional<Polled> {
            // The lock keeps the monitor alive for the length of the read; while the job merely
            // waits in the queue, nothing holds it.
            if (auto self = weak.lock()) return self->readDesktop();
            return std::nullopt;
        },
        [weak](std::optional<Polled> polled) {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before the report, so a poll() called from onChange starts a round of its
            // own instead of just being noted.
            self->polling_ = false;
            if (!polled) return;
            self->report(self->settle(std::move(*polled)));
            if (self->pollAgain_) {
                self->pollAgain_ = false;
                self->poll();
            }
        });
}

void CallMonitor::report(CallState state) {
    // Most rounds end here. The comparison works because micSince keeps its first value during one
    // use of the microphone and does not move with each poll.
    if (state == current_) return;
    // Stored before the callback, so a perform() called from onChange already checks the new
    // state.
    current_ = std::move(state);
    if (onChange) onChange(current_);
}

std::optional<bool> CallMonitor::systemMute() { return systemMicMuted ? systemMicMuted() : std::nullopt; }

void CallMonitor::setSystemMute(bool muted, ErrorCompletion done) {
    // Whoever answers, the answer is its own main-loop job.
    ErrorCompletion later = [loop = services_.mainLoop, done = std::move(done)](ErrorText result) {
        loop->post([done, result = std::move(result)] { done(result); });
    };
    if (!setSystemMicMuted) return later("no microphone");
    setSystemMicMuted(muted, std::move(later));
}

// True when an input device other than the meter's own is running in some process. A running state
// that cannot be read counts as idle.
bool CallMonitor::micInUse() {
    if (!services_.audio) return false;
    auto& hal = *services_.audio;
    for (AudioObjectID device : idList(hal, systemObject, kDevices)) {
        // Devices without input streams, such as plain speakers, say nothing about the microphone.
        if (idList(hal, device, address(streams, scopeInput)).empty()) continue;
        // A device whose name cannot be read stays.
        if (stringProperty(hal, device, address(name)) == std::optional<std::string>(kMeterDeviceName)) continue;
        if (auto running = uint32Property(hal, device, address(runningSomewhere)); running && *running != 0) {
            return true;
        }
    }
    return false;
}

// The caller must have checked that the audio service exists. The result is the bundle id, else
// the app's name, else a text such as "pid 412". None means that the process does not record or is
// this helper itself.
std::optional<std::string> CallMonitor::processName(AudioObjectID process, std::int32_t ownPID) {
    auto& hal = *services_.audio;
    const auto running = uint32Property(hal, process, address(processRunningInput));
    if (!running || *running == 0) return std::nullopt;
    // An unreadable pid becomes 0, which does not match ownPID, so the process stays in the list.
    const auto pid = std::int32_t(uint32Property(hal, process, address(processPID)).value_or(0));
    if (pid == ownPID) return std::nullopt;
    if (auto bundleID = stringProperty(hal, process, address(processBundleID)); bundleID && !bundleID->empty()) {
        return bundleID;
    }
    if (services_.apps) {
        if (auto app = services_.apps->application(pid); app && app->name) return app->name;
    }
    return "pid " + std::to_string(pid);
}

// Keeps the system's order and any duplicates: two processes with the same bundle id give two
// entries. The order matters, since CallApps::find() falls back to the first name.
std::vector<std::string> CallMonitor::micProcessNames() {
    std::vector<std::string> names;
    if (!services_.audio) return names;
    for (AudioObjectID process : idList(*services_.audio, systemObject, kProcesses)) {
        if (auto name = processName(process, services_.ownPID)) names.push_back(std::move(*name));
    }
    return names;
}

std::vector<std::string> CallMonitor::cameraNames() {
    std::vector<std::string> names;
    if (!services_.cameras) return names;
    auto& hal = *services_.cameras;
    for (AudioObjectID camera : idList(hal, systemObject, kDevices)) {
        // A failed read counts as not in use.
        if (auto running = uint32Property(hal, camera, address(runningSomewhere)); !running || *running == 0) continue;
        // A running camera without a readable name still needs an entry, because cameraInUse is
        // derived from the list not being empty.
        names.push_back(stringProperty(hal, camera, address(name)).value_or("camera"));
    }
    return names;
}

// Does a whole round on the calling thread and hands back the state. It updates the stored call
// but neither current_ nor onChange.
CallState CallMonitor::read() { return settle(readDesktop()); }

// The half that may run off the main loop. It does not ask for the system mute, which belongs to
// the main loop, but sets wantsSystemMute for settle().
CallMonitor::Polled CallMonitor::readDesktop() {
    Polled polled;
    CallState& state = polled.state;
    state.micInUse = micInUse();
    if (state.micInUse) {
        // The start time is taken once, at the first poll that sees the microphone in use, and
        // kept until one finds it idle.
        if (!micSince_) micSince_ = services_.mainLoop->wallNow();
        state.cameraNames = cameraNames();
        state.micApps = micProcessNames();
    } else {
        micSince_.reset();
        state.cameraNames = cameraNames();
    }
    state.cameraInUse = !state.cameraNames.empty();
    if (micSince_) state.micSince = unixSeconds(*micSince_);

    polled.found = state.micInUse ? services_.callApps->find(state.micApps) : std::nullopt;
    // The desktop publishes the apps' elements only while a call app's controls are read.
    if (!polled.found || !readsActions(polled.found->app)) services_.callApps->reading(false);
    if (!polled.found) return polled;
    const CallApps::Found& found = *polled.found;

    CallApps::Reading reading = services_.callApps->read(found.app, found.running);
    const TimePoint now = services_.mainLoop->now();
    if (reading.actions.empty() && readsActions(found.app)) {
        // An app whose tree is briefly out of reach keeps its controls for a while.
        if (lastReading_ && lastReading_->app == found.app && now - lastReading_->at < kReuseReading) {
            reading = lastReading_->reading;
        }
    } else if (!reading.actions.empty()) {
        lastReading_ = LastReading{found.app, reading, now};
    }

    state.appName = found.name;
    state.app = found.app;
    const bool ownMute = std::find(reading.actions.begin(), reading.actions.end(), CallAction::toggleMute) !=
                         reading.actions.end();
    // The app's own mute counts when its state is known and it can also be toggled. Otherwise the
    // state shown and the button would refer to different mutes.
    if (reading.muted && ownMute) {
        state.muted = reading.muted;
        state.handRaised = reading.handRaised;
        state.actions = reading.actions;
    } else {
        polled.wantsSystemMute = true;
        state.handRaised = reading.handRaised;
        // toggleMute goes first, here meaning the system mute, and the app's other actions follow
        // without a second one. FaceTime ends up with toggleMute alone; Meet without a readable
        // microphone button keeps camera and hand after it.
        std::vector<CallAction> actions{CallAction::toggleMute};
        for (CallAction action : reading.actions) {
            if (action != CallAction::toggleMute) actions.push_back(action);
        }
        state.actions = std::move(actions);
    }
    return polled;
}

CallState CallMonitor::settle(Polled polled) {
    // Replaced on each round, also by none, so a finished call cannot receive further actions.
    found_ = std::move(polled.found);
    if (polled.wantsSystemMute) polled.state.muted = systemMute();
    return std::move(polled.state);
}

void CallMonitor::perform(CallAction action, ErrorCompletion done) {
    const auto answer = [this](ErrorCompletion done, ErrorText result) {
        // Posted even for an immediate failure, so `done` does not run before perform() has
        // returned.
        services_.mainLoop->post([done = std::move(done), result = std::move(result)] {
            if (done) done(result);
        });
    };
    if (!found_ || !current_.micInUse) return answer(std::move(done), "no call");
    // A copy, because a later poll may replace found_ on the main loop while the action is still
    // waiting in the queue.
    const CallApps::Found found = *found_;
    std::weak_ptr<CallMonitor> weak = weak_from_this();
    // Runs where it is called: on the queue, or inline without one.
    auto inApp = [weak, action, found, callApps = services_.callApps, loop = services_.mainLoop](ErrorCompletion done) {
        // Some of the app's answers arrive on the queue: each goes back to the main loop.
        ErrorCompletion answer = [weak, loop, done = std::move(done)](ErrorText result) {
            loop->post([weak, done, result = std::move(result)] {
                // The refresh is requested whatever the result, since a failed action may still
                // have changed something in the app.
                if (auto monitor = weak.lock()) monitor->refreshSoon();
                if (done) done(result);
            });
        };
        callApps->perform(action, found.app, found.name, found.running, std::move(answer));
    };
    // Main loop: the microphone goes to the system. An unreadable system mute mutes.
    auto systemWide = [weak](ErrorCompletion done) {
        auto self = weak.lock();
        if (!self) {
            if (done) done(std::string("no call"));
            return;
        }
        // Comparing with true folds the unknown case in: muted gives unmute, while live and
        // unknown both give mute.
        self->setSystemMute(!(self->systemMute() == true), [weak, done = std::move(done)](ErrorText result) {
            if (auto monitor = weak.lock()) monitor->refreshSoon();
            if (done) done(std::move(result));
        });
    };
    // Whether the app shows its own mute is read fresh. The read and the app's action run in one
    // queue job, so an action asked right after this one still reaches the app after it.
    auto act = [action, found, callApps = services_.callApps, queued = bool(services_.queue), loop = services_.mainLoop,
                inApp = std::move(inApp), systemWide = std::move(systemWide), done = std::move(done)]() mutable {
        if (action == CallAction::toggleMute && !callApps->read(found.app, found.running).muted) {
            if (!queued) return systemWide(std::move(done));
            // systemWide uses the monitor's mute callbacks, so from the queue it has to go back to
            // the main loop first.
            loop->post([systemWide = std::move(systemWide), done = std::move(done)]() mutable { systemWide(std::move(done)); });
            return;
        }
        inApp(std::move(done));
    };
    // Raising the app, reading it and typing its shortcut talk to the display server.
    if (services_.queue) {
        services_.queue->post(std::move(act));
    } else {
        act();
    }
}

// Gives two polls, about 300 ms and 900 ms after the action: the first shows a quick result soon,
// the second catches an app that updates its controls late. The wait does not keep the monitor
// alive.
void CallMonitor::refreshSoon() {
    std::weak_ptr<CallMonitor> weak = weak_from_this();
    services_.mainLoop->postAfter(milliseconds(300), [weak] {
        auto monitor = weak.lock();
        if (!monitor) return;
        monitor->poll();
        monitor->services_.mainLoop->postAfter(milliseconds(600), [weak] {
            if (auto monitor = weak.lock()) monitor->poll();
        });
    });
}

}  // namespace brevanto::audio
