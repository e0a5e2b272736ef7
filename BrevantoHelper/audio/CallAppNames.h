#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/RunningApps.h"
#include "wire/CallState.h"

namespace brevanto::audio {

// How the Linux builds of the call apps show themselves, beside the Mac bundle ids: the program
// names the sound server gives for the processes using the microphone, the desktop-file ids
// (and window classes) of the running apps, and the titles of their windows. Browsers count
// for Meet, and for Teams when one of their windows shows Teams.
struct LinuxCallApp {
    CallApp app = CallApp::other;
    // A family of programs: one app, or one browser with its variants.
    std::vector<std::string_view> programs;
    // Desktop-file ids without ".desktop", Flatpak ids and window classes, compared ignoring case.
    std::vector<std::string_view> ids;
};

namespace callnames {

// Teams and Zoom, then the browsers (app meet) in the order they are tried.
const std::vector<LinuxCallApp>& linuxCallApps();

// The family a microphone user's name stands for: a program name, or an app id (with or
// without ".desktop"). None for a name of no call app or browser.
const LinuxCallApp* familyOf(const std::string& micUser);
// Whether a running app belongs to the family, by its id or its window class.
bool isRunningOf(const LinuxCallApp& family, const RunningApp& app);

// Window titles that stand for a call app: Teams in a browser ("… | Microsoft Teams"), Zoom's
// meeting window.
bool isTeamsTitle(std::string_view title);
bool isZoomTitle(std::string_view title);
// The Meet tab's window, as the Mac rule reads it: "Google Meet…" or "Meet – …".
bool isMeetTitle(std::string_view title);

}  // namespace callnames
}  // namespace brevanto::audio
