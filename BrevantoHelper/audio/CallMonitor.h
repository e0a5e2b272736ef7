#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/CallApps.h"
#include "core/ports/CallMonitor.h"
#include "platform/AudioHal.h"
#include "platform/CameraHal.h"
#include "platform/PlatformBundle.h"

namespace brevanto::audio {

// Whether a call is going on: polls the microphones, the processes recording from them and the
// cameras, finds the call app and reads its controls, and reports a changed state through
// onChange. Carries out the phone's call actions in the app, or on the system's input mute.
// Main loop, except the desktop reads: with a queue they run there (running apps and their
// controls are display-server round trips) and only the comparing and reporting stay on main.
// Without one they run inline.
class CallMonitor final : public brevanto::CallMonitor, public std::enable_shared_from_this<CallMonitor> {
public:
    // The sound meter's own device, which never counts as a microphone.
    static constexpr const char* kMeterDeviceName = "Brevanto level";
    static constexpr Duration kReuseReading = seconds(3.0);
    static constexpr const char* kQueueLabel = "brevanto.calls";

    struct Services {
        AudioHalPtr audio;
        CameraHalPtr cameras;
        std::shared_ptr<RunningApps> apps;
        std::shared_ptr<CallApps> callApps;
        MainLoopPtr mainLoop;
        std::int32_t ownPID = 0;
        // Where the desktop is read; none reads inline.
        ExecutorPtr queue;
    };
    // Over the bundle's services, with this process's pid.
    static std::shared_ptr<CallMonitor> make(const PlatformPtr& platform);
    explicit CallMonitor(Services services);
    ~CallMonitor() override;

    void start() override;
    void poll() override;
    void perform(CallAction action, ErrorCompletion done) override;
    CallState current() const override { return current_; }
    double interval() const override { return interval_; }
    void setInterval(double seconds) override { interval_ = seconds; }
    bool hasTimer() const override { return timer_ != 0; }

    // One reading, inline: the desktop, then the main loop's part.
    CallState read();
    std::vector<std::string> micProcessNames();
    std::optional<std::string> processName(AudioObjectID process, std::int32_t ownPID);
    std::vector<std::string> cameraNames();

    const std::optional<CallApps::Found>& found() const { return found_; }
    std::optional<WallTime> micSince() const { return micSince_; }

private:
    // What one read of the desktop found; the system mute is the main loop's to add.
    struct Polled {
        CallState state;
        std::optional<CallApps::Found> found;
        bool wantsSystemMute = false;
    };
    // Blocking: the microphones, cameras, call app and its controls. Touches only micSince_
    // and lastReading_, which belong to whoever reads (the queue when there is one).
    Polled readDesktop();
    // Main loop: the system mute where the app has none, and the found app kept for actions.
    CallState settle(Polled polled);
    void report(CallState state);
    // `work` on the queue (or inline), `then` with its result on the main loop.
    template <class Work, class Then>
    void offMain(Work work, Then then);

    struct LastReading {
        CallApp app = CallApp::other;
        CallApps::Reading reading;
        TimePoint at;
    };

    bool micInUse();
    std::optional<bool> systemMute();
    // `done` gets the result on the main loop, never before this returns.
    void setSystemMute(bool muted, ErrorCompletion done);
    void refreshSoon();

    Services services_;
    std::optional<WallTime> micSince_;
    TimerID timer_ = 0;
    CallState current_;
    std::optional<CallApps::Found> found_;
    std::optional<LastReading> lastReading_;
    double interval_ = 1.0;
    // A poll waits on the queue; polls asked meanwhile become one more after it.
    bool polling_ = false;
    bool pollAgain_ = false;
};

}  // namespace brevanto::audio
