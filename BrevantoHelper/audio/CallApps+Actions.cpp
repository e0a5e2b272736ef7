// The call actions: Teams and Meet by their shortcuts while the app is briefly in front, Zoom
// by pressing its buttons.
#include <algorithm>
#include <array>

#include "audio/CallApps.h"
#include "audio/CallText.h"

namespace brevanto::audio {

namespace {

// Single bits, joined with OR: command and shift together are 0x120000.
constexpr std::uint64_t kCommand = 0x100000;
constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kControl = 0x40000;

struct Shortcut {
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
};

// The default also catches toggleHand, which perform() refuses for Teams before a shortcut is
// looked up.
Shortcut teamsShortcut(CallAction action) {
    switch (action) {
        case CallAction::toggleCamera:
            return {31, kCommand | kShift};  // O
        case CallAction::leave:
            return {4, kCommand | kShift};  // H
        default:
            return {46, kCommand | kShift};  // M
    }
}

// Leave would fall into the default and toggle the microphone, so performKeys() has to turn it
// away before calling this.
Shortcut meetShortcut(CallAction action) {
    switch (action) {
        case CallAction::toggleCamera:
            return {14, kCommand};  // E
        case CallAction::toggleHand:
            return {4, kControl | kCommand};  // H
        default:
            return {2, kCommand};  // D
    }
}

// What an action still under way answers when the helper is shutting down.
constexpr const char* kGone = "helper gone";

// Compared with the whole lowered title, so entries must be lower case.
constexpr std::array<std::string_view, 4> kLeaveConfirmations{"meeting verlassen", "leave meeting", "verlassen",
                                                              "leave"};

}  // namespace

// Posting means done runs on the main loop after the caller has returned, not inside perform().
// The delayed steps below call done directly from work_ instead.
void CallApps::finish(ErrorCompletion done, ErrorText result) {
    mainLoop_->post([done = std::move(done), result = std::move(result)] {
        if (done) done(result);
    });
}

// The checks run from general to specific, and the first that fails gives the answer. Builds other
// than the Mac's leave for performLinux() before the switch, so the shortcuts and Zoom identifiers
// below apply to Mac builds only.
void CallApps::perform(CallAction action, CallApp app, const std::string& name,
                       const std::optional<RunningApp>& running, ErrorCompletion done) {
    if (!trusted()) return finish(std::move(done), "accessibility not allowed");
    if (!running) return finish(std::move(done), "call app not running");
    if (!isMacBuild(app, *running)) return performLinux(action, app, *running, std::move(done));
    switch (app) {
        case CallApp::teams:
            if (action == CallAction::toggleHand) return finish(std::move(done), "not in Teams");
            return performKeys(action, app, *running, std::move(done));
        case CallApp::zoom:
            return performZoom(action, *running, std::move(done));
        case CallApp::meet:
            return performKeys(action, app, *running, std::move(done));
        case CallApp::facetime:
        case CallApp::other:
            break;
    }
    finish(std::move(done), "no controls for " + name);
}

// Meet needs its own window, since the browser may have others in front; Teams passes none and
// just has its app activated.
void CallApps::performKeys(CallAction action, CallApp app, const RunningApp& running, ErrorCompletion done) {
    std::optional<AXElement> window;
    Shortcut shortcut = teamsShortcut(action);
    if (app == CallApp::meet) {
        window = meetWindow(running);
        if (!window) return finish(std::move(done), "meet window not found");
        if (action == CallAction::leave) return finish(std::move(done), "not in Meet");
        shortcut = meetShortcut(action);
    }
    std::weak_ptr<CallApps> weak = weak_from_this();
    pressKey(shortcut.keyCode, shortcut.flags, running, window, [weak, done = std::move(done)] {
        // pressKey() calls back even when the object is gone, so expiry is tested here to tell
        // that case from a completed sequence.
        if (done) done(weak.expired() ? ErrorText(kGone) : std::nullopt);
    });
}

// Mute and camera take one press. Hand and leave take two: the first opens the reactions or starts
// leaving, and the second waits kZoomSecondStep so that the new controls can appear before they
// are searched for.
void CallApps::performZoom(CallAction action, const RunningApp& app, ErrorCompletion done) {
    switch (action) {
        case CallAction::toggleMute:
            return finish(std::move(done), press("audio", app));
        case CallAction::toggleCamera:
            return finish(std::move(done), press("video", app));
        case CallAction::toggleHand:
        case CallAction::leave:
            break;
    }
    const bool hand = action == CallAction::toggleHand;
    if (auto error = press(hand ? "react" : "leave", app)) return finish(std::move(done), std::move(error));
    std::weak_ptr<CallApps> weak = weak_from_this();
    // The app is captured by value because the reference may not outlive this call.
    work_->postAfter(kZoomSecondStep, [weak, app, hand, done = std::move(done)] {
        auto self = weak.lock();
        if (!self) {
            if (done) done(std::string(kGone));
            return;
        }
        const auto isButton = [&](const AXElement& element) {
            return self->stringAttribute(element, "AXRole") == "AXButton";
        };
        if (!hand) {
            auto confirm = self->firstElement(app, [&](const AXElement& element) {
                if (!isButton(element)) return false;
                const std::string t = lowered(self->title(element));
                return std::find(kLeaveConfirmations.begin(), kLeaveConfirmations.end(), t) != kLeaveConfirmations.end();
            });
            // Leaving is done either way: the confirmation is only sometimes asked.
            if (confirm && self->accessibility_) (void)self->accessibility_->performAction(*confirm, "AXPress");
            if (done) done(std::nullopt);
            return;
        }
        auto button = self->firstElement(app, [&](const AXElement& element) {
            // A prefix test, so a label or skin tone after the hand sign still matches. The
            // description is tried across the whole app first, then the title.
            return isButton(element) && startsWith(self->stringAttribute(element, "AXDescription"), "\u270b");
        });
        if (!button) {
            button = self->firstElement(
                app, [&](const AXElement& element) { return isButton(element) && startsWith(self->title(element), "\u270b"); });
        }
        ErrorText result;
        if (!button) {
            result = "raise hand not found";
        } else if (self->accessibility_->performAction(*button, "AXPress") != axerror::success) {
            result = "press failed";
        }
        if (done) done(result);
    });
}

// None on success; otherwise the text names the identifier, as in "audio not found" or "press
// audio failed".
ErrorText CallApps::press(const std::string& identifier, const RunningApp& app) {
    auto element =
        firstElement(app, [&](const AXElement& candidate) { return stringAttribute(candidate, "AXIdentifier") == identifier; });
    if (!element) return identifier + " not found";
    if (!accessibility_ || accessibility_->performAction(*element, "AXPress") != axerror::success) {
        return "press " + identifier + " failed";
    }
    return std::nullopt;
}

void CallApps::pressKey(std::uint16_t keyCode, std::uint64_t flags, const RunningApp& app,
                        const std::optional<AXElement>& window, std::function<void()> done) {
    // Read before activating the target, or the app to return to would be the target itself.
    std::optional<RunningApp> front = apps_ ? apps_->frontmostApplication() : std::nullopt;
    if (window && accessibility_) (void)accessibility_->performAction(*window, "AXRaise");
    if (apps_) (void)apps_->activate(app.pid);
    std::weak_ptr<CallApps> weak = weak_from_this();
    // Mutable so that done can be moved on into the second timer; in a const closure the move
    // would be a copy.
    work_->postAfter(kKeyDelay, [weak, keyCode, flags, target = app.pid, front, done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (done) done();
            return;
        }
        // Down and up at once, the flags set on both: no separate modifier keys. An event that
        // cannot be made is skipped.
        if (self->keys_) {
            (void)self->keys_->postKey(keyCode, true, flags);
            (void)self->keys_->postKey(keyCode, false, flags);
        }
        // The way back waits as well, giving the target time to take the keys while it is still in
        // front.
        self->work_->postAfter(kReactivateDelay, [weak, target, front, done = std::move(done)] {
            auto self = weak.lock();
            // Nothing is reactivated when the target was already in front or no front app was
            // known. done is called in each case, so the request still gets its answer.
            if (self && front && front->pid != target && self->apps_) (void)self->apps_->activate(front->pid);
            if (done) done();
        });
    });
}

}  // namespace brevanto::audio
