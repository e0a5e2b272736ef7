/*
 * Decides which call app a microphone user, a running app or a window title stands for. Names are
 * matched against one static table whose rows list program names and app ids; titles are tested by
 * fixed prefixes or whole texts. Browsers have rows of their own under meet, so a caller can tell
 * which browser holds the microphone.
 */
#include "audio/CallAppNames.h"

#include <algorithm>

#include "audio/CallText.h"

namespace brevanto::audio::callnames {

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";

std::string idOf(std::string name) {
    if (endsWith(name, kDesktopSuffix)) name.resize(name.size() - kDesktopSuffix.size());
    return lowered(name);
}

// Table entries are lowered here and may keep their usual spelling; the name must arrive already
// lowered.
bool listed(const std::vector<std::string_view>& list, const std::string& loweredName) {
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view entry) { return lowered(std::string(entry)) == loweredName; });
}

}  // namespace

const std::vector<LinuxCallApp>& linuxCallApps() {
    static const std::vector<LinuxCallApp> table{
        {CallApp::teams,
         {"teams-for-linux", "teams", "teams-insiders", "ms-teams"},
         {"teams-for-linux", "com.github.IsmaelMartinez.teams_for_linux", "teams", "teams-insiders", "Microsoft Teams"}},
        {CallApp::zoom, {"zoom", "zoom.real", "ZoomWebviewHost"}, {"Zoom", "us.zoom.Zoom", "zoom.real"}},
        {CallApp::meet,
         {"chrome", "google-chrome", "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable"},
         {"google-chrome", "google-chrome-beta", "google-chrome-unstable"}},
        {CallApp::meet, {"chromium", "chromium-browser"}, {"chromium", "chromium-browser", "org.chromium.Chromium"}},
        {CallApp::meet, {"msedge", "microsoft-edge", "microsoft-edge-stable"},
         {"microsoft-edge", "microsoft-edge-stable", "com.microsoft.Edge"}},
        {CallApp::meet, {"brave", "brave-browser"}, {"brave-browser"}},
        {CallApp::meet, {"vivaldi-bin", "vivaldi"}, {"vivaldi-stable", "vivaldi"}},
        {CallApp::meet, {"opera"}, {"opera", "com.opera.Opera"}},
        {CallApp::meet, {"firefox", "firefox-bin", "firefox-esr"}, {"firefox", "firefox-esr", "org.mozilla.firefox"}},
    };
    return table;
}

// Programs are compared with the whole name, ids with the name less its suffix:
// "us.zoom.Zoom.desktop" becomes "us.zoom.zoom" and finds the Zoom row. The first matching row
// wins, and the pointer stays valid because the table is static.
const LinuxCallApp* familyOf(const std::string& micUser) {
    const std::string name = lowered(micUser);
    const std::string id = idOf(micUser);
    for (const auto& family : linuxCallApps()) {
        if (listed(family.programs, name) || listed(family.ids, id)) return &family;
    }
    return nullptr;
}

// Only the ids are consulted, not the program names: an app known just as "chrome" does not match,
// "google-chrome" does.
bool isRunningOf(const LinuxCallApp& family, const RunningApp& app) {
    if (app.bundleID && listed(family.ids, idOf(*app.bundleID))) return true;
    return app.name && listed(family.ids, lowered(*app.name));
}

bool isTeamsTitle(std::string_view title) { return contains(title, "Microsoft Teams"); }

// A bare "Zoom" must be the whole title, so "Zoom Settings" is not taken for a meeting.
bool isZoomTitle(std::string_view title) {
    return startsWith(title, "Zoom Meeting") || startsWith(title, "Zoom Webinar") || title == "Zoom";
}

// The second form needs an en dash after "Meet "; a plain hyphen does not match.
bool isMeetTitle(std::string_view title) {
    return startsWith(title, "Google Meet") || startsWith(title, "Meet \u2013");
}

}  // namespace brevanto::audio::callnames
