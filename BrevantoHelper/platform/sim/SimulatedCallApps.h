#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/Accessibility.h"
#include "platform/AudioHal.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// One call app on the simulated desktop and the elements of its call window.
struct SimulatedCall {
    enum class Kind { teams, zoom, meet };
    Kind kind = Kind::teams;
    std::int32_t pid = 0;
    AXElement window;
    AXElement microphone;  // Teams' and Meet's microphone button, Zoom's "audio"
    AXElement camera;      // the camera button ("video" in Zoom)
    AXElement hand;        // Meet's hand button, Zoom's "react"; none in Teams
    AXElement leave;       // Zoom's "leave" and Teams' leave button; none in Meet
};

struct CallAppsState {
    struct App {
        SimulatedCall call;
        bool muted = false;
        bool cameraOn = true;
        bool handRaised = false;
        bool inCall = true;
        std::optional<AXElement> panel;     // Zoom's reactions panel while open
        std::optional<AXElement> raiseButton;
        std::optional<AXElement> reaction;  // Zoom's raised-hand reaction while shown
        std::optional<AXElement> confirm;   // Zoom's leave confirmation while asked
        std::optional<AudioObjectID> process;
        AudioObjectID microphoneDevice = 0;
    };
    std::map<std::int32_t, App> apps;
    bool following = false;
    // How long Zoom's reactions panel takes to open after "react"; none: it never opens.
    std::optional<Duration> zoomReactionsDelay = milliseconds(150);
    bool zoomLeaveConfirms = true;
};

// Teams, Zoom and Meet in a browser on the simulated desktop, each with the Accessibility tree
// of its call window, reacting as the real apps do: Teams and Meet to their shortcuts while in
// front, Zoom to presses of its buttons ("react" opens a panel with a "✋" button, "leave"
// may ask to confirm). Leaving a call ends its sound.
class SimulatedCallApps {
public:
    explicit SimulatedCallApps(SimulatedDesktopPtr world);

    SimulatedCall launchTeams(bool muted = false);
    SimulatedCall launchZoom(bool muted = false);
    // A browser whose window shows a Meet tab under `title`.
    SimulatedCall launchMeet(const std::string& browserID = "com.google.Chrome", bool muted = false,
                             const std::string& title = "Meet \u2013 abc-defg-hij");

    // The call's sound: `microphone` in use and a process object (bundle id `processID`, none:
    // unreadable) recording from it. Returns the process object.
    AudioObjectID joinAudio(const SimulatedCall& call, AudioObjectID microphone,
                            std::optional<std::string> processID);

    void setZoomReactionsDelay(std::optional<Duration> delay);
    void setZoomLeaveConfirms(bool confirms);

    // What the app shows now.
    bool muted(std::int32_t pid) const;
    bool cameraOn(std::int32_t pid) const;
    bool handRaised(std::int32_t pid) const;
    bool inCall(std::int32_t pid) const;

private:
    SimulatedCall launch(SimulatedCall::Kind kind, const std::string& bundleID, const std::string& name,
                         bool muted, const std::string& title);
    CallAppsState::App entry(std::int32_t pid) const;

    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
