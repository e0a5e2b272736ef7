#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/PortTypes.h"
#include "platform/Accessibility.h"
#include "platform/KeyEvents.h"
#include "platform/RunningApps.h"
#include "runtime/Executor.h"
#include "wire/CallState.h"

namespace brevanto::audio {

// Which call app a call belongs to, what its controls show, and the actions on it: Teams,
// Zoom, Meet in a browser and FaceTime by their bundle ids, and the Linux builds of Teams, Zoom
// and the browsers by their program names, app ids and window titles (CallAppNames); every
// other microphone user is `other`. Controls are read and pressed through Accessibility; the
// Mac apps' shortcuts are posted as key events, while the Linux apps' controls, found by one
// table per app, are pressed.
// Main loop, unless actionsOn() gives it a queue: then its reads, actions and their waits run
// there, and only the completions come back to the main loop. A missing service reads as not there: no Accessibility is not trusted, no
// workspace has no running apps, no key events posts nothing.
class CallApps : public std::enable_shared_from_this<CallApps> {
public:
    struct Found {
        CallApp app = CallApp::other;
        std::string name;
        std::optional<RunningApp> running;

        friend bool operator==(const Found&, const Found&) = default;
    };

    struct Reading {
        std::optional<bool> muted;
        std::optional<bool> handRaised;
        std::vector<CallAction> actions;

        friend bool operator==(const Reading&, const Reading&) = default;
    };

    using Visit = std::function<void(const AXElement&)>;
    using Predicate = std::function<bool(const AXElement&)>;

    static constexpr int kDeepestLevel = 79;
    static constexpr int kElementLimit = 4000;
    static constexpr double kMessagingTimeout = 0.5;
    static constexpr Duration kKeyDelay = milliseconds(200);
    static constexpr Duration kReactivateDelay = milliseconds(80);
    static constexpr Duration kZoomSecondStep = milliseconds(400);

    CallApps(std::shared_ptr<Accessibility> accessibility, std::shared_ptr<RunningApps> apps,
             std::shared_ptr<KeyEvents> keys, MainLoopPtr mainLoop);

    // The call app of the microphone users (in the monitor's order); none for an empty list.
    std::optional<Found> find(const std::vector<std::string>& micApps);
    Reading read(CallApp app, const std::optional<RunningApp>& running);

    // Accessibility helpers, shared with the actions.
    AXElement axApplication(const RunningApp& app);
    std::vector<AXElement> windows(const RunningApp& app);
    std::string stringAttribute(const AXElement& element, const std::string& attribute);
    std::string title(const AXElement& element);
    // Depth first, sharing `count` over the whole walk; never stops early.
    void walk(const AXElement& element, int depth, int& count, int limit, const Visit& visit);
    std::optional<AXElement> firstElement(const RunningApp& app, const Predicate& where);
    std::optional<AXElement> meetWindow(const RunningApp& app);
    // True when the button's title offers to unmute (the microphone is muted).
    static std::optional<bool> muteState(const std::string& title);

    // The actions. `done` gets none on success or the failure text, on the main loop, after
    // this returns.
    void perform(CallAction action, CallApp app, const std::string& name, const std::optional<RunningApp>& running,
                 ErrorCompletion done);
    // Brings `app` to the front (raising `window` first), posts the key with exactly `flags`
    // 200 ms later, and 80 ms after that gives the front back to the app that had it.
    void pressKey(std::uint16_t keyCode, std::uint64_t flags, const RunningApp& app,
                  const std::optional<AXElement>& window, std::function<void()> done);
    ErrorText press(const std::string& identifier, const RunningApp& app);

    // The titles of a process's windows as the window list shows them, for recognising a call
    // by its window where Accessibility does not reach (yet). Without it only Accessibility's
    // window titles count.
    void titlesFrom(std::function<std::vector<std::string>(std::int32_t pid)> titles) { titles_ = std::move(titles); }
    // The titles of the app's windows: the window list's, then Accessibility's.
    std::vector<std::string> windowTitles(const RunningApp& app);
    // Whether a call app's controls are being read: the desktop is asked to publish the apps'
    // elements only meanwhile.
    void reading(bool on);
    // Whether the running app is the Mac build that the bundle-id rules read, not a Linux one.
    static bool isMacBuild(CallApp app, const RunningApp& running);

    // Where the actions and their waits run (the main loop until this is called). Call it once,
    // before the first action.
    void actionsOn(ExecutorPtr queue) { work_ = std::move(queue); }

    // The pids whose "AXManualAccessibility" has been set, once each.
    std::set<std::int32_t> manualAccessibilityPids() const {
        std::lock_guard lock(pidsMutex_);
        return manualAccessibilityPids_;
    }

private:
    bool trusted() const;
    std::vector<AXElement> elements(const AXElement& element, const std::string& attribute);
    void finish(ErrorCompletion done, ErrorText result);
    void performZoom(CallAction action, const RunningApp& app, ErrorCompletion done);
    void performKeys(CallAction action, CallApp app, const RunningApp& running, ErrorCompletion done);
    std::optional<Found> findLinux(const std::vector<std::string>& micApps, CallApp stage);
    std::optional<AXElement> firstIn(const AXElement& root, const Predicate& where);
    Reading readLinux(CallApp app, const RunningApp& running);
    void performLinux(CallAction action, CallApp app, const RunningApp& running, ErrorCompletion done);

    std::shared_ptr<Accessibility> accessibility_;
    std::shared_ptr<RunningApps> apps_;
    std::shared_ptr<KeyEvents> keys_;
    MainLoopPtr mainLoop_;
    ExecutorPtr work_;
    std::function<std::vector<std::string>(std::int32_t)> titles_;
    // One helper holds one CallApps, so this is the process-wide set: it only grows. Reads on
    // the monitor's queue and actions on the main loop both add to it.
    mutable std::mutex pidsMutex_;
    std::set<std::int32_t> manualAccessibilityPids_;
};

}  // namespace brevanto::audio
