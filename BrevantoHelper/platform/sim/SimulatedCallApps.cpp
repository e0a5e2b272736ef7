/*
 * Builds the Accessibility trees of simulated call windows and changes them when buttons are
 * pressed or shortcuts posted. The constructor subscribes once per world: presses go to
 * zoomPressed, keys to keyPosted. Both find the app by pid in the shared CallAppsState, change its
 * flags and call show to rewrite the button texts from them. Ending a call empties the window and,
 * if joinAudio linked a sound process, schedules its removal. Delayed work looks its app up again
 * rather than keeping a reference.
 */
#include "platform/sim/SimulatedCallApps.h"

#include <algorithm>
#include <vector>

#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedKeys.h"

namespace brevanto {

namespace {

using Kind = SimulatedCall::Kind;
using App = CallAppsState::App;

// Modifier bits of a posted key's flags. They are combined with or, so command with shift is
// 0x120000.
constexpr std::uint64_t kCommand = 0x100000;
constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kControl = 0x40000;

// The text names what a press would do, not the present state: a muted microphone reads "Unmute".
std::string microphoneText(Kind kind, bool muted) {
    switch (kind) {
        case Kind::teams:
            return muted ? "Unmute (\u2318 \u21e7 M)" : "Mute (\u2318 \u21e7 M)";
        case Kind::zoom:
            return muted ? "Unmute my audio" : "Mute my audio";
        case Kind::meet:
            return muted ? "Turn on microphone (\u2318 + d)" : "Turn off microphone (\u2318 + d)";
    }
    return {};
}

std::string cameraText(Kind kind, bool on) {
    switch (kind) {
        case Kind::teams:
            return on ? "Turn camera off (\u2318 \u21e7 O)" : "Turn camera on (\u2318 \u21e7 O)";
        case Kind::zoom:
            return on ? "Stop my video" : "Start my video";
        case Kind::meet:
            return on ? "Turn off camera (\u2318 + e)" : "Turn on camera (\u2318 + e)";
    }
    return {};
}

// Zoom describes its buttons; Teams and Meet title them.
const char* textAttribute(Kind kind) { return kind == Kind::zoom ? "AXDescription" : "AXTitle"; }

// Returns a copy of the list. A missing attribute or one of another type counts as no children.
std::vector<AXElement> childrenOf(SimulatedAccessibility& ax, const AXElement& parent) {
    auto attributes = ax.attributes(parent);
    auto found = attributes.find("AXChildren");
    if (found == attributes.end()) return {};
    if (auto* list = std::get_if<std::vector<AXElement>>(&found->second)) return *list;
    return {};
}

// The attribute can only be replaced as a whole here, so the list is read, extended and written
// back.
void addChild(SimulatedAccessibility& ax, const AXElement& parent, const AXElement& child) {
    auto list = childrenOf(ax, parent);
    list.push_back(child);
    ax.set(parent, "AXChildren", list);
}

void removeChild(SimulatedAccessibility& ax, const AXElement& parent, const AXElement& child) {
    auto list = childrenOf(ax, parent);
    std::erase(list, child);
    ax.set(parent, "AXChildren", list);
}

// The role and the empty child list are set last and override what the caller passed under those
// names.
AXElement button(SimulatedAccessibility& ax, std::int32_t pid, std::map<std::string, AXValue> attributes) {
    attributes["AXRole"] = std::string("AXButton");
    attributes["AXChildren"] = std::vector<AXElement>{};
    return ax.addElement(pid, std::move(attributes));
}

// The buttons' texts as the app's state has them.
void show(SimulatedAccessibility& ax, const App& app) {
    const auto& call = app.call;
    ax.set(call.microphone, textAttribute(call.kind), microphoneText(call.kind, app.muted));
    ax.set(call.camera, textAttribute(call.kind), cameraText(call.kind, app.cameraOn));
    if (call.kind == Kind::meet) {
        ax.set(call.hand, "AXTitle",
               std::string(app.handRaised ? "Lower hand (\u2303 + \u2318 + h)" : "Raise hand (\u2303 + \u2318 + h)"));
    }
    if (app.raiseButton) {
        ax.set(*app.raiseButton, "AXDescription",
               std::string(app.handRaised ? "\u270b Lower Hand" : "\u270b Raise Hand"));
    }
}

// The entry stays in the apps map with inCall false, so its state can still be read by pid while
// presses and keys are ignored.
void endCall(SimulatedDesktop& world, App& app) {
    SimulatedAccessibility ax(world.shared_from_this());
    app.inCall = false;
    ax.set(app.call.window, "AXChildren", std::vector<AXElement>{});
    // A call that never went through joinAudio has no sound to stop.
    if (!app.process) return;
    const AudioObjectID process = *app.process;
    const AudioObjectID microphone = app.microphoneDevice;
    // Cleared at once, so the process is scheduled for removal only once. The ids were copied
    // first because the callback must not depend on this App.
    app.process.reset();
    // The sound stops as its own change, not inside the press.
    world.later(Duration::zero(), [process, microphone](SimulatedDesktop& later) {
        SimulatedAudio audio(later.shared_from_this());
        audio.removeProcess(process);
        audio.setUInt32(microphone, audiohal::address(audiohal::runningSomewhere), 0);
    });
}

// Runs with the world's lock held by the caller, since it changes the App in place. The pressed
// element is matched against the stored handles; presses that change no label return before show.
void zoomPressed(SimulatedDesktop& world, CallAppsState& state, App& app, const AXElement& pressed) {
    SimulatedAccessibility ax(world.shared_from_this());
    const auto& call = app.call;
    if (pressed == call.microphone) {
        app.muted = !app.muted;
    } else if (pressed == call.camera) {
        app.cameraOn = !app.cameraOn;
    } else if (pressed == call.hand) {
        if (!state.zoomReactionsDelay) return;
        // Only the pid is captured. The app is found again when the delay ends, as its call may be
        // over by then.
        world.later(*state.zoomReactionsDelay, [pid = call.pid](SimulatedDesktop& later) {
            auto held = later.lock();
            auto& apps = later.part<CallAppsState>(held).apps;
            auto found = apps.find(pid);
            // Two presses of the react button within the 150 ms default delay schedule two
            // openings; the second finds the panel present and stops.
            if (found == apps.end() || !found->second.inCall || found->second.panel) return;
            App& zoom = found->second;
            SimulatedAccessibility panelAx(later.shared_from_this());
            // The button comes first because the panel lists it as a child. It has no text until
            // show writes it below.
            zoom.raiseButton = button(panelAx, pid, {});
            zoom.panel = panelAx.addElement(
                pid, {{"AXRole", std::string("AXGroup")}, {"AXChildren", std::vector<AXElement>{*zoom.raiseButton}}});
            addChild(panelAx, zoom.call.window, *zoom.panel);
            show(panelAx, zoom);
        });
        return;
    } else if (app.raiseButton && pressed == *app.raiseButton) {
        // Raising adds an image to the window and keeps its handle; lowering needs that handle to
        // take the same image out again.
        app.handRaised = !app.handRaised;
        if (app.handRaised) {
            app.reaction = ax.addElement(call.pid, {{"AXRole", std::string("AXImage")},
                                                    {"AXDescription", std::string("Reaction: Raised hand")}});
            addChild(ax, call.window, *app.reaction);
        } else if (app.reaction) {
            removeChild(ax, call.window, *app.reaction);
            app.reaction.reset();
        }
        // The panel closes once a reaction is chosen.
        if (app.panel) removeChild(ax, call.window, *app.panel);
        // Both handles must go: a panel left set would block the next opening, and show would keep
        // writing to a button no longer in the window.
        app.panel.reset();
        app.raiseButton.reset();
    } else if (pressed == call.leave) {
        // With confirmation on, the first press adds the "Leave Meeting" button and the call goes
        // on until that is pressed. More presses of leave add no second button.
        if (state.zoomLeaveConfirms && !app.confirm) {
            app.confirm = button(ax, call.pid, {{"AXTitle", std::string("Leave Meeting")}});
            addChild(ax, call.window, *app.confirm);
        } else if (!state.zoomLeaveConfirms) {
            endCall(world, app);
        }
        return;
    } else if (app.confirm && pressed == *app.confirm) {
        endCall(world, app);
        return;
    } else {
        return;
    }
    show(ax, app);
}

void keyPosted(SimulatedDesktop& world, const PostedKey& key) {
    // Only the key-down counts, otherwise the down and up of one keystroke would toggle twice and
    // end where it began. Keys without flags cannot match a shortcut.
    if (key.kind != PostedKey::Kind::key || !key.down || !key.flags) return;
    auto front = SimulatedApps(world.shared_from_this()).frontmostApplication();
    if (!front) return;
    auto held = world.lock();
    auto& apps = world.part<CallAppsState>(held).apps;
    // Keys act on the frontmost app alone, so a call in the background keeps its state.
    auto found = apps.find(front->pid);
    if (found == apps.end() || !found->second.inCall) return;
    App& app = found->second;
    // The flags must be equal, not just contain the modifiers: command with shift matches
    // 0x120000, but adding control gives 0x160000 and matches nothing.
    const auto is = [&](std::uint16_t code, std::uint64_t flags) { return key.keyCode == code && *key.flags == flags; };
    if (app.call.kind == Kind::teams) {
        // Codes 46 and 31 are the M and O keys shown in the button titles. Teams has no raised
        // hand here; code 4 ends the call instead.
        if (is(46, kCommand | kShift)) {
            app.muted = !app.muted;
        } else if (is(31, kCommand | kShift)) {
            app.cameraOn = !app.cameraOn;
        } else if (is(4, kCommand | kShift)) {
            endCall(world, app);
            return;
        }
    } else if (app.call.kind == Kind::meet) {
        // Codes 2, 14 and 4 are the D, E and H keys shown in the titles. No Meet shortcut ends the
        // call.
        if (is(2, kCommand)) {
            app.muted = !app.muted;
        } else if (is(14, kCommand)) {
            app.cameraOn = !app.cameraOn;
        } else if (is(4, kControl | kCommand)) {
            app.handRaised = !app.handRaised;
        }
    }
    SimulatedAccessibility ax(world.shared_from_this());
    // Also reached when no shortcut matched, and for Zoom; the same texts are then written again.
    show(ax, app);
}

}  // namespace

SimulatedCallApps::SimulatedCallApps(SimulatedDesktopPtr world) : world_(std::move(world)) {
    auto held = world_->lock();
    auto& state = world_->part<CallAppsState>(held);
    // The flag lives in the world, not in this object. If a second instance subscribed too, each
    // press would toggle twice and cancel itself out.
    if (state.following) return;
    state.following = true;
    // The callbacks hold the world weakly so that they do not keep it alive, and do nothing once
    // it is gone.
    std::weak_ptr<SimulatedDesktop> weak = world_;
    SimulatedAccessibility(world_).follow([weak](const AXWrite& write) {
        auto world = weak.lock();
        if (!world || !write.action || write.name != "AXPress") return;
        auto held = world->lock();
        auto& calls = world->part<CallAppsState>(held);
        auto found = calls.apps.find(write.element.pid);
        // Presses in Teams and Meet change nothing here; those two react to keys only.
        if (found == calls.apps.end() || found->second.call.kind != Kind::zoom || !found->second.inCall) return;
        zoomPressed(*world, calls, found->second, write.element);
    });
    SimulatedKeys(world_).follow([weak](const PostedKey& key) {
        if (auto world = weak.lock()) keyPosted(*world, key);
    });
}

// Builds the window from the buttons upward, because each parent is created with its finished
// child list. The App is stored last, so presses and keys find no entry for this pid before the
// tree is complete.
SimulatedCall SimulatedCallApps::launch(Kind kind, const std::string& bundleID, const std::string& name, bool muted,
                                        const std::string& title) {
    const std::int32_t pid = SimulatedApps(world_).launch({bundleID, name});
    SimulatedAccessibility ax(world_);
    SimulatedCall call;
    call.kind = kind;
    call.pid = pid;
    const auto identified = [&](const char* identifier) {
        std::map<std::string, AXValue> attributes;
        // Zoom's buttons are told apart by identifier; for the other kinds this map stays empty.
        if (kind == Kind::zoom) attributes["AXIdentifier"] = std::string(identifier);
        return attributes;
    };
    call.microphone = button(ax, pid, identified("audio"));
    if (kind == Kind::teams) ax.set(call.microphone, "AXDOMIdentifier", std::string("microphone-button"));
    call.camera = button(ax, pid, identified("video"));
    std::vector<AXElement> buttons{call.microphone, call.camera};
    if (kind != Kind::teams) {
        call.hand = button(ax, pid, identified("react"));
        // Set once here, because show rewrites the hand button's text for Meet only.
        if (kind == Kind::zoom) ax.set(call.hand, "AXDescription", std::string("Reactions"));
        buttons.push_back(call.hand);
    }
    if (kind != Kind::meet) {
        call.leave = button(ax, pid, identified("leave"));
        // Zoom's host ends the meeting; Teams' button leaves.
        ax.set(call.leave, textAttribute(kind), std::string(kind == Kind::zoom ? "End" : "Leave"));
        buttons.push_back(call.leave);
    }
    // The controls sit a few levels down, as in the real windows.
    const AXElement toolbar =
        ax.addElement(pid, {{"AXRole", std::string("AXGroup")}, {"AXChildren", std::move(buttons)}});
    const AXElement content = ax.addElement(
        pid, {{"AXRole", std::string(kind == Kind::meet ? "AXWebArea" : "AXGroup")},
              {"AXChildren", std::vector<AXElement>{toolbar}}});
    call.window = ax.addElement(pid, {{"AXRole", std::string("AXWindow")},
                                      {"AXTitle", title},
                                      {"AXChildren", std::vector<AXElement>{content}}});
    const AXElement application = Accessibility::application(pid);
    ax.set(application, "AXRole", std::string("AXApplication"));
    ax.set(application, "AXTitle", name);
    // Links the window to the application element, from which a reader of the tree can descend to
    // the buttons.
    ax.set(application, "AXWindows", std::vector<AXElement>{call.window});

    auto held = world_->lock();
    App app;
    app.call = call;
    app.muted = muted;
    // Gives the microphone and camera their first texts, which the construction above left out.
    show(ax, app);
    world_->part<CallAppsState>(held).apps[pid] = app;
    return call;
}

SimulatedCall SimulatedCallApps::launchTeams(bool muted) {
    return launch(Kind::teams, "com.microsoft.teams2", "Microsoft Teams", muted, "Meeting | Microsoft Teams");
}

SimulatedCall SimulatedCallApps::launchZoom(bool muted) {
    return launch(Kind::zoom, "us.zoom.xos", "zoom.us", muted, "Zoom Meeting");
}

SimulatedCall SimulatedCallApps::launchMeet(const std::string& browserID, bool muted, const std::string& title) {
    return launch(Kind::meet, browserID, "Google Chrome", muted, title);
}

AudioObjectID SimulatedCallApps::joinAudio(const SimulatedCall& call, AudioObjectID microphone,
                                           std::optional<std::string> processID) {
    SimulatedAudio audio(world_);
    const AudioObjectID process =
        audio.addProcess({std::uint32_t(call.pid), std::move(processID), true});
    // Marks the microphone as in use; endCall sets this back to 0 when it removes the process.
    audio.setUInt32(microphone, audiohal::address(audiohal::runningSomewhere), 1);
    auto held = world_->lock();
    auto& apps = world_->part<CallAppsState>(held).apps;
    // The link is what lets endCall stop the sound. For a pid without an entry the process is
    // still created and returned, but no call will remove it.
    if (auto found = apps.find(call.pid); found != apps.end()) {
        found->second.process = process;
        found->second.microphoneDevice = microphone;
    }
    return process;
}

// Read when the react button is pressed, so a change does not move an opening already scheduled.
void SimulatedCallApps::setZoomReactionsDelay(std::optional<Duration> delay) {
    auto held = world_->lock();
    world_->part<CallAppsState>(held).zoomReactionsDelay = delay;
}

void SimulatedCallApps::setZoomLeaveConfirms(bool confirms) {
    auto held = world_->lock();
    world_->part<CallAppsState>(held).zoomLeaveConfirms = confirms;
}

// Returns a copy, taken under the lock. An unknown pid gives a default App: not muted, hand down,
// camera on and in a call.
CallAppsState::App SimulatedCallApps::entry(std::int32_t pid) const {
    auto held = world_->lock();
    const auto& apps = world_->part<CallAppsState>(held).apps;
    auto found = apps.find(pid);
    return found == apps.end() ? App{} : found->second;
}

bool SimulatedCallApps::muted(std::int32_t pid) const { return entry(pid).muted; }
bool SimulatedCallApps::cameraOn(std::int32_t pid) const { return entry(pid).cameraOn; }
bool SimulatedCallApps::handRaised(std::int32_t pid) const { return entry(pid).handRaised; }
bool SimulatedCallApps::inCall(std::int32_t pid) const { return entry(pid).inCall; }

}  // namespace brevanto
