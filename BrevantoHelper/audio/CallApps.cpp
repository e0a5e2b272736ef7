/*
 * Turns the names of microphone users into a call app, then reads that app's mute and hand state
 * from its accessibility tree. find() tests the names app by app in a fixed order and returns a
 * Found, whose running app goes into read(). For the Mac builds, read() searches the windows
 * through firstElement(), meetWindow() and walk(), while other builds go to readLinux(). An empty
 * Reading means the controls were not reached. The one state changed here is the set of pids
 * already asked for their tree, which has its own mutex.
 */
#include "audio/CallApps.h"


#include <algorithm>
#include <array>
#include <string_view>

#include "audio/CallAppNames.h"
#include "audio/CallText.h"

namespace brevanto::audio {

namespace {

constexpr std::array<std::string_view, 8> kMeetBrowsers{
    "com.google.Chrome",         "com.google.Chrome.beta", "com.google.Chrome.canary", "com.microsoft.edgemac",
    "company.thebrowser.Browser", "com.brave.Browser",      "com.vivaldi.Vivaldi",      "com.operasoftware.Opera"};

constexpr std::string_view kHelperSuffix = ".helper";

// Drops one trailing suffix, so "com.google.Chrome.helper" becomes "com.google.Chrome"; any other
// name comes back unchanged.
std::string withoutHelper(const std::string& name) {
    return endsWith(name, kHelperSuffix) ? name.substr(0, name.size() - kHelperSuffix.size()) : name;
}

// The added dot keeps the match on whole id parts: "com.brave.Browser.nightly" counts as a
// browser, "com.brave.Browsers" does not.
bool isMeetBrowser(const std::string& name) {
    return std::any_of(kMeetBrowsers.begin(), kMeetBrowsers.end(), [&](std::string_view browser) {
        return name == browser || startsWith(name, std::string(browser) + ".");
    });
}

bool anyStartsWith(const std::vector<std::string>& names, std::string_view prefix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return startsWith(name, prefix); });
}

// These lists also tell the caller that the controls were found. An empty list stands for an app
// out of reach, so none of them may become empty.
const std::vector<CallAction> kTeamsActions{CallAction::toggleMute, CallAction::toggleCamera, CallAction::leave};
const std::vector<CallAction> kZoomActions{CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand,
                                           CallAction::leave};
const std::vector<CallAction> kMeetActions{CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand};

}  // namespace

// work_ starts as the main loop and is built from the member mainLoop_, since the parameter has
// been moved from by then. This relies on mainLoop_ being declared before work_.
CallApps::CallApps(std::shared_ptr<Accessibility> accessibility, std::shared_ptr<RunningApps> apps,
                   std::shared_ptr<KeyEvents> keys, MainLoopPtr mainLoop)
    : accessibility_(std::move(accessibility)),
      apps_(std::move(apps)),
      keys_(std::move(keys)),
      mainLoop_(std::move(mainLoop)),
      work_(mainLoop_) {}

bool CallApps::trusted() const { return accessibility_ && accessibility_->isProcessTrusted(); }

// The order of the tests decides, not the order of the names: with a browser and Teams both on the
// microphone, Teams wins. Only the last resort looks at the first name.
std::optional<CallApps::Found> CallApps::find(const std::vector<std::string>& micApps) {
    if (micApps.empty()) return std::nullopt;
    const auto firstRunning = [&](const std::string& bundleID) -> std::optional<RunningApp> {
        if (!apps_) return std::nullopt;
        auto list = apps_->applications(bundleID);
        if (list.empty()) return std::nullopt;
        return list.front();
    };

    // The prefix also takes the ids of helper processes, but the running app is looked up under
    // its one main id. If that is not running, the call is still named Teams, without a running
    // app, and read() then returns nothing.
    if (anyStartsWith(micApps, "com.microsoft.teams")) {
        return Found{CallApp::teams, "Teams", firstRunning("com.microsoft.teams2")};
    }
    if (auto found = findLinux(micApps, CallApp::teams)) return found;
    if (auto found = findLinux(micApps, CallApp::zoom)) {
        // Zoom's Flatpak id starts like its Mac bundle id; the Mac app goes first.
        if (!anyStartsWith(micApps, "us.zoom") || !firstRunning("us.zoom.xos")) return found;
    }
    if (anyStartsWith(micApps, "us.zoom")) return Found{CallApp::zoom, "Zoom", firstRunning("us.zoom.xos")};

    // A browser on the microphone is not yet a call. Without a Meet window the loop goes on to the
    // next name, and such a browser can still end up as `other` below.
    for (const auto& name : micApps) {
        const std::string stripped = withoutHelper(name);
        if (!isMeetBrowser(stripped)) {
            if (auto found = findLinux({name}, CallApp::meet)) return found;
            continue;
        }
        if (!apps_) continue;
        // A plain prefix: stable Chrome answers for its beta's helper when it comes first. An
        // app without an id is no browser.
        std::optional<RunningApp> browser;
        // The loop ends right after the move, so the emptied entry is not looked at again.
        for (auto& app : apps_->runningApplications()) {
            if (app.bundleID && !app.bundleID->empty() && startsWith(stripped, *app.bundleID)) {
                browser = std::move(app);
                break;
            }
        }
        if (browser && meetWindow(*browser)) return Found{CallApp::meet, "Meet", std::move(browser)};
    }

    if (anyStartsWith(micApps, "com.apple.FaceTime") || anyStartsWith(micApps, "com.apple.avconference")) {
        return Found{CallApp::facetime, "FaceTime", firstRunning("com.apple.FaceTime")};
    }

    const std::string& first = micApps.front();
    auto running = firstRunning(first);
    // A helper process is often no running app of its own, so "com.example.App.helper" is tried
    // again as "com.example.App". If that fails too, the raw microphone name serves as the call's
    // name.
    if (!running && endsWith(first, kHelperSuffix)) running = firstRunning(withoutHelper(first));
    if (!running) return Found{CallApp::other, first, std::nullopt};
    // The name is taken out before `running` is moved into the result.
    std::string name = running->name.value_or(first);
    return Found{CallApp::other, std::move(name), std::move(running)};
}

AXElement CallApps::axApplication(const RunningApp& app) {
    const AXElement element = Accessibility::application(app.pid);
    if (!accessibility_) return element;
    // Bounds each request to this app at half a second, so that a hanging app cannot hold up a
    // walk on one element for long.
    accessibility_->setMessagingTimeout(element, kMessagingTimeout);
    // Browsers and web-view apps publish their tree only when asked, and once is enough.
    bool first = false;
    {
        // insert() reports true just for a pid not seen before. The lock covers the set alone and
        // is released before the request to the other app.
        std::lock_guard lock(pidsMutex_);
        first = manualAccessibilityPids_.insert(app.pid).second;
    }
    if (first) (void)accessibility_->setAttribute(element, "AXManualAccessibility", AXValue{true});
    return element;
}

// A failed read and a value of another type both give an empty list, so callers simply find
// nothing to loop over.
std::vector<AXElement> CallApps::elements(const AXElement& element, const std::string& attribute) {
    AXValue value;
    if (!accessibility_ || accessibility_->copyAttribute(element, attribute, value) != axerror::success) return {};
    if (auto* list = std::get_if<std::vector<AXElement>>(&value)) return std::move(*list);
    return {};
}

std::vector<AXElement> CallApps::windows(const RunningApp& app) { return elements(axApplication(app), "AXWindows"); }

std::string CallApps::stringAttribute(const AXElement& element, const std::string& attribute) {
    AXValue value;
    if (!accessibility_ || accessibility_->copyAttribute(element, attribute, value) != axerror::success) return {};
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    return {};
}

// Buttons that show just an icon often have no title, so the description stands in for it.
std::string CallApps::title(const AXElement& element) {
    std::string text = stringAttribute(element, "AXTitle");
    if (!text.empty()) return text;
    return stringAttribute(element, "AXDescription");
}

// Visits the element before its children. Depths 0 to 79 are visited, and once `count` reaches the
// limit, the calls still pending return without visiting. The limits bound the time spent on huge
// or cyclic trees.
void CallApps::walk(const AXElement& element, int depth, int& count, int limit, const Visit& visit) {
    if (depth > kDeepestLevel) return;
    if (count >= limit) return;
    ++count;
    visit(element);
    for (const auto& child : elements(element, "AXChildren")) walk(child, depth + 1, count, limit, visit);
}

// Each window gets its own budget of kElementLimit elements, so a large first window does not use
// up the next one's.
std::optional<AXElement> CallApps::firstElement(const RunningApp& app, const Predicate& where) {
    for (const auto& window : windows(app)) {
        std::optional<AXElement> match;
        int count = 0;
        walk(window, 0, count, kElementLimit, [&](const AXElement& element) {
            // walk() runs on after a hit; testing `match` first keeps the earliest element and
            // saves the remaining calls of `where`.
            if (!match && where(element)) match = element;
        });
        if (match) return match;
    }
    return std::nullopt;
}

std::optional<AXElement> CallApps::meetWindow(const RunningApp& app) {
    for (const auto& window : windows(app)) {
        const std::string text = title(window);
        if (startsWith(text, "Google Meet") || startsWith(text, "Meet \u2013")) return window;
    }
    return std::nullopt;
}

// The title names what a click would do, so "Mute" means the microphone is live. Unmute wordings
// are tested first: a title with both "stummschalten" and "aufheben" counts as muted. An unknown
// title gives none rather than false, which lets the caller use the system mute.
std::optional<bool> CallApps::muteState(const std::string& title) {
    const std::string t = lowered(title);
    if (t.empty()) return std::nullopt;
    if (contains(t, "wieder aktivieren")) return true;
    if (contains(t, "aufheben") || startsWith(t, "unmute")) return true;
    if (contains(t, "stummschalten")) return false;
    if (startsWith(t, "mute")) return false;
    return std::nullopt;
}

// A missing bundle id counts as empty, which sends Teams, Zoom and Meet to the Linux rules.
// FaceTime and `other` have no such split.
bool CallApps::isMacBuild(CallApp app, const RunningApp& running) {
    const std::string id = running.bundleID.value_or("");
    switch (app) {
        case CallApp::teams:
            return id == "com.microsoft.teams2";
        case CallApp::zoom:
            return id == "us.zoom.xos";
        case CallApp::meet:
            return isMeetBrowser(id);
        case CallApp::facetime:
        case CallApp::other:
            break;
    }
    return true;
}

CallApps::Reading CallApps::read(CallApp app, const std::optional<RunningApp>& running) {
    if (!trusted() || !running) return {};
    if (!isMacBuild(app, *running)) return readLinux(app, *running);
    switch (app) {
        case CallApp::teams: {
            // The DOM identifier does not depend on the interface language; only the title read
            // afterwards does.
            auto button = firstElement(*running, [&](const AXElement& element) {
                return stringAttribute(element, "AXDOMIdentifier") == "microphone-button";
            });
            if (!button) return {};
            return Reading{muteState(title(*button)), std::nullopt, kTeamsActions};
        }
        case CallApp::zoom: {
            auto audio = firstElement(
                *running, [&](const AXElement& element) { return stringAttribute(element, "AXIdentifier") == "audio"; });
            if (!audio) return {};
            auto reaction = firstElement(*running, [&](const AXElement& element) {
                const std::string description = stringAttribute(element, "AXDescription");
                return contains(description, "Reaction:") && containsIgnoringCase(description, "hand");
            });
            // No matching reaction means the hand is down, so the value is false here and not
            // unknown.
            return Reading{muteState(stringAttribute(*audio, "AXDescription")), reaction.has_value(), kZoomActions};
        }
        case CallApp::meet: {
            auto window = meetWindow(*running);
            if (!window) return {};
            // The window alone is enough to offer the actions. If no microphone button turns up,
            // `muted` stays empty beside a full action list.
            Reading reading{std::nullopt, std::nullopt, kMeetActions};
            const Visit rule = [&](const AXElement& element) {
                if (stringAttribute(element, "AXRole") != "AXButton") return;
                const std::string t = lowered(title(element));
                if (startsWith(t, "mikrofon") || contains(t, "microphone")) {
                    // "Mikrofon aktivieren" offers to switch on, so it reads as muted; "Mikrofon
                    // deaktivieren" and "Turn off microphone" read as live.
                    reading.muted = startsWith(t, "mikrofon aktivieren") || startsWith(t, "turn on microphone");
                } else if (startsWith(t, "meldung zur\u00fcckziehen") || startsWith(t, "lower hand")) {
                    reading.handRaised = true;
                } else if (startsWith(t, "melden") || startsWith(t, "raise hand")) {
                    // Turns unknown into false but keeps a true set by an earlier button, so a
                    // "lower hand" button wins in whichever order the two appear.
                    reading.handRaised = reading.handRaised == true;
                }
            };
            // The window itself has been handled by `rule`, so it takes the first place in the
            // count and its children start at depth 1.
            int count = 1;
            rule(*window);
            for (const auto& child : elements(*window, "AXChildren")) walk(child, 1, count, kElementLimit, rule);
            return reading;
        }
        case CallApp::facetime:
        case CallApp::other:
            return {};
    }
    return {};
}

}  // namespace brevanto::audio
