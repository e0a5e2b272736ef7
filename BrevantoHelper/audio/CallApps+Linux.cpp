// The Linux builds of the call apps: recognised by their program names, app ids and window
// titles, their controls found through AT-SPI by one table per app and pressed there. A control
// is only ever pressed when it matches its row exactly, so a mute can never hit the leave button.
#include <algorithm>
#include <string_view>

#include "audio/CallAppNames.h"
#include "audio/CallApps.h"
#include "audio/CallText.h"

namespace brevanto::audio {

namespace {

// How one control shows itself: a web page's element id, or a button whose lower-cased title
// begins with (or, for `exact`, is) one of the texts.
struct ControlRule {
    std::vector<std::string_view> ids;
    std::vector<std::string_view> prefixes;
    std::vector<std::string_view> exact;
};

// One app's controls. `react` opens the panel holding the hand where the hand is not on the
// toolbar; `confirm` is the button a leave may ask for.
struct ControlTable {
    ControlRule mute, camera, hand, leave, react, confirm;
    // Actions in the app's row, offered when their control is there.
    std::vector<CallAction> row;
};

// Teams for Linux and Teams on the web are the same page: its buttons carry element ids.
const ControlTable& teamsTable() {
    static const ControlTable table{
        {{"microphone-button"}, {}, {}},
        {{"video-button"}, {}, {}},
        {{"raisehands-button"}, {}, {}},
        {{"hangup-button"}, {}, {}},
        {},
        {},
        {CallAction::toggleMute, CallAction::toggleCamera, CallAction::leave}};
    return table;
}

// Zoom's Linux client is a Qt app: its toolbar buttons are named by what they do.
const ControlTable& zoomTable() {
    static const ControlTable table{
        // Whole names, or a name with its shortcut: "Mute All" is the host's, not the user's.
        {{}, {"mute (", "unmute ("}, {"mute", "unmute", "mute my audio", "unmute my audio", "stummschalten",
                                      "stummschaltung aufheben"}},
        {{}, {"start video (", "stop video ("}, {"start video", "stop video", "video starten", "video beenden"}},
        {{}, {"\u270b"}, {"raise hand", "lower hand", "hand heben", "hand senken"}},
        {{}, {}, {"leave", "verlassen"}},
        {{}, {}, {"reactions", "reaktionen"}},
        // Only the dialog's own words: a bare "Leave" is the toolbar's button again.
        {{}, {}, {"meeting verlassen", "leave meeting"}},
        {CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand, CallAction::leave}};
    return table;
}

// Meet in a browser: its buttons' labels, as the Mac rule reads them.
const ControlTable& meetTable() {
    static const ControlTable table{
        {{}, {"turn off microphone", "turn on microphone", "mikrofon deaktivieren", "mikrofon aktivieren"}, {}},
        {{}, {"turn off camera", "turn on camera", "kamera deaktivieren", "kamera aktivieren"}, {}},
        {{}, {"raise hand", "lower hand", "melden", "meldung zur\u00fcckziehen"}, {}},
        {},
        {},
        {},
        {CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand}};
    return table;
}

const ControlTable* tableFor(CallApp app) {
    switch (app) {
        case CallApp::teams:
            return &teamsTable();
        case CallApp::zoom:
            return &zoomTable();
        case CallApp::meet:
            return &meetTable();
        case CallApp::facetime:
        case CallApp::other:
            break;
    }
    return nullptr;
}

bool empty(const ControlRule& rule) { return rule.ids.empty() && rule.prefixes.empty() && rule.exact.empty(); }

bool startsWithAny(const std::string& text, const std::vector<std::string_view>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return startsWith(text, p); });
}

// A lower-cased title offering to lower the hand: the hand is up.
bool lowersHand(const std::string& t) {
    return contains(t, "lower hand") || contains(t, "hand senken") || startsWith(t, "meldung zur\u00fcckziehen");
}

// Whether the element is the rule's control: by its element id, or a button by its title.
bool matches(CallApps& apps, const AXElement& element, const ControlRule& rule) {
    if (empty(rule)) return false;
    if (!rule.ids.empty()) {
        const std::string id = apps.stringAttribute(element, "AXDOMIdentifier");
        return std::find(rule.ids.begin(), rule.ids.end(), id) != rule.ids.end();
    }
    if (apps.stringAttribute(element, "AXRole") != "AXButton") return false;
    const std::string t = lowered(apps.title(element));
    return !t.empty() &&
           (startsWithAny(t, rule.prefixes) || std::find(rule.exact.begin(), rule.exact.end(), t) != rule.exact.end());
}

// The names a control goes by in failure texts, as the Zoom identifiers have them.
constexpr const char* kMute = "audio";
constexpr const char* kCamera = "video";
constexpr const char* kHand = "hand";
constexpr const char* kLeave = "leave";
constexpr const char* kReact = "react";

constexpr const char* kGone = "helper gone";

}  // namespace

std::vector<std::string> CallApps::windowTitles(const RunningApp& app) {
    if (titles_) return titles_(app.pid);
    std::vector<std::string> titles;
    for (const auto& window : windows(app)) titles.push_back(title(window));
    return titles;
}

void CallApps::reading(bool on) {
    if (accessibility_) accessibility_->assist(on);
}

std::optional<CallApps::Found> CallApps::findLinux(const std::vector<std::string>& micApps, CallApp stage) {
    if (std::none_of(micApps.begin(), micApps.end(), [](const std::string& name) { return callnames::familyOf(name); })) {
        return std::nullopt;
    }
    if (!apps_) {
        // Known by name alone: the app, with nothing to read or drive.
        for (const auto& name : micApps) {
            const LinuxCallApp* family = callnames::familyOf(name);
            if (family && family->app == stage && stage != CallApp::meet) {
                return Found{stage, stage == CallApp::teams ? "Teams" : "Zoom", std::nullopt};
            }
        }
        return std::nullopt;
    }
    const auto running = apps_->runningApplications();
    const auto showing = [&](const RunningApp& app, bool (*rule)(std::string_view)) {
        const auto titles = windowTitles(app);
        return std::any_of(titles.begin(), titles.end(), [&](const std::string& t) { return rule(t); });
    };
    const auto ofFamily = [&](const LinuxCallApp& family, bool (*rule)(std::string_view)) -> std::optional<RunningApp> {
        for (const auto& app : running) {
            if (callnames::isRunningOf(family, app)) return app;
        }
        // An app started some other way still shows its call window.
        for (const auto& app : running) {
            if (showing(app, rule)) return app;
        }
        return std::nullopt;
    };

    for (const auto& name : micApps) {
        const LinuxCallApp* family = callnames::familyOf(name);
        if (!family) continue;
        if (stage == CallApp::teams && family->app == CallApp::teams) {
            return Found{CallApp::teams, "Teams", ofFamily(*family, callnames::isTeamsTitle)};
        }
        if (stage == CallApp::zoom && family->app == CallApp::zoom) {
            return Found{CallApp::zoom, "Zoom", ofFamily(*family, callnames::isZoomTitle)};
        }
        if (family->app != CallApp::meet || stage == CallApp::zoom) continue;
        // A browser: Teams on the web or Meet, by the window its tab shows.
        for (const auto& app : running) {
            if (!callnames::isRunningOf(*family, app)) continue;
            if (stage == CallApp::teams && showing(app, callnames::isTeamsTitle)) {
                return Found{CallApp::teams, "Teams", app};
            }
            if (stage == CallApp::meet && showing(app, callnames::isMeetTitle)) {
                return Found{CallApp::meet, "Meet", app};
            }
        }
    }
    return std::nullopt;
}

std::optional<AXElement> CallApps::firstIn(const AXElement& root, const Predicate& where) {
    std::optional<AXElement> match;
    int count = 0;
    walk(root, 0, count, kElementLimit, [&](const AXElement& element) {
        if (!match && where(element)) match = element;
    });
    return match;
}

CallApps::Reading CallApps::readLinux(CallApp app, const RunningApp& running) {
    const ControlTable* table = tableFor(app);
    if (!table) return {};
    reading(true);
    std::vector<AXElement> roots;
    if (app == CallApp::meet) {
        auto window = meetWindow(running);
        if (!window) return {};
        roots.push_back(*window);
    } else {
        roots = windows(running);
    }
    const auto locate = [&](const ControlRule& rule) -> std::optional<AXElement> {
        if (empty(rule)) return std::nullopt;
        for (const auto& root : roots) {
            if (auto found = firstIn(root, [&](const AXElement& e) { return matches(*this, e, rule); })) return found;
        }
        return std::nullopt;
    };

    const auto mute = locate(table->mute);
    if (!mute) return {};
    Reading result;
    const std::string muteTitle = lowered(title(*mute));
    if (app == CallApp::meet) {
        result.muted = startsWith(muteTitle, "mikrofon aktivieren") || startsWith(muteTitle, "turn on microphone");
    } else {
        result.muted = muteState(muteTitle);
    }
    const auto hand = locate(table->hand);
    if (app != CallApp::teams) {
        // Zoom always says, as its reaction reading does; Meet only with a hand button.
        if (hand) {
            result.handRaised = lowersHand(lowered(title(*hand)));
        } else if (app == CallApp::zoom) {
            result.handRaised = false;
        }
    }
    const bool handReachable = hand || locate(table->react);
    for (CallAction action : table->row) {
        bool there = false;
        switch (action) {
            case CallAction::toggleMute:
                there = true;
                break;
            case CallAction::toggleCamera:
                there = locate(table->camera).has_value();
                break;
            case CallAction::toggleHand:
                there = handReachable;
                break;
            case CallAction::leave:
                there = locate(table->leave).has_value();
                break;
        }
        if (there) result.actions.push_back(action);
    }
    return result;
}

void CallApps::performLinux(CallAction action, CallApp app, const RunningApp& running, ErrorCompletion done) {
    const ControlTable* table = tableFor(app);
    if (!table) return finish(std::move(done), "no controls");
    std::optional<AXElement> meet;
    if (app == CallApp::meet) {
        meet = meetWindow(running);
        if (!meet) return finish(std::move(done), "meet window not found");
        if (action == CallAction::leave) return finish(std::move(done), "not in Meet");
    }
    if (app == CallApp::teams && action == CallAction::toggleHand) return finish(std::move(done), "not in Teams");
    reading(true);

    // Presses the control of `rule` in the app (the Meet window for Meet); none or the failure.
    auto pressRule = [weak = weak_from_this(), running, meet](const ControlRule& rule, const char* name,
                                                             bool optional) -> ErrorText {
        auto self = weak.lock();
        if (!self) return std::string(kGone);
        const auto isControl = [&](const AXElement& element) { return matches(*self, element, rule); };
        const auto element = meet ? self->firstIn(*meet, isControl) : self->firstElement(running, isControl);
        if (!element) return optional ? std::nullopt : ErrorText(std::string(name) + " not found");
        if (!self->accessibility_ || self->accessibility_->performAction(*element, "AXPress") != axerror::success) {
            return optional ? std::nullopt : ErrorText("press " + std::string(name) + " failed");
        }
        return std::nullopt;
    };

    switch (action) {
        case CallAction::toggleMute:
            return finish(std::move(done), pressRule(table->mute, kMute, false));
        case CallAction::toggleCamera:
            return finish(std::move(done), pressRule(table->camera, kCamera, false));
        case CallAction::toggleHand: {
            // The hand on the toolbar, or else behind the reactions panel.
            ErrorText direct = pressRule(table->hand, kHand, false);
            if (!direct || empty(table->react) || *direct != std::string(kHand) + " not found") {
                return finish(std::move(done), std::move(direct));
            }
            break;
        }
        case CallAction::leave: {
            if (auto error = pressRule(table->leave, kLeave, false)) return finish(std::move(done), std::move(error));
            if (empty(table->confirm)) return finish(std::move(done), std::nullopt);
            // Leaving is done either way: the confirmation is only sometimes asked.
            work_->postAfter(kZoomSecondStep, [pressRule, confirm = table->confirm, done = std::move(done)] {
                (void)pressRule(confirm, kLeave, true);
                if (done) done(std::nullopt);
            });
            return;
        }
    }
    if (auto error = pressRule(table->react, kReact, false)) return finish(std::move(done), std::move(error));
    work_->postAfter(kZoomSecondStep, [pressRule, hand = table->hand, done = std::move(done)] {
        ErrorText result = pressRule(hand, kHand, false);
        if (result == ErrorText(std::string(kHand) + " not found")) result = "raise hand not found";
        if (done) done(result);
    });
}

}  // namespace brevanto::audio
