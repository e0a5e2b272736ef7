#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ports/WindowControl.h"
#include "mac/WindowReader.h"
#include "platform/PlatformBundle.h"
#include "runtime/Observable.h"

namespace brevanto {
struct Screen;
}

namespace brevanto::mac {

// The helper's window monitor. While a phone watches windows it reads them every half second
// and on workspace notes, lets windows come and go only after they have been seen (or missed)
// for 0.9 s, logs each one that does, and reports each changed snapshot through onChange. All
// window-list and Accessibility work runs on its serial queue; everything else on the main
// loop. Create it with make(): timers, notes and queue continuations hold it weakly.
class WindowControl final : public brevanto::WindowControl, public std::enable_shared_from_this<WindowControl> {
public:
    static constexpr const char* kQueueLabel = "com.zentrovia.brevanto.windows";
    static constexpr double kInterval = 0.5;
    static constexpr double kSettle = 0.9;
    static constexpr double kDesktopGrace = 2.0;
    static constexpr double kAfterUnhide = 0.15;
    static constexpr double kFollowUp = 0.35;
    static constexpr double kSecondUnhide = 0.6;
    static constexpr const char* kNotAllowed = "Accessibility not allowed";

    // The platform must have Accessibility, running apps and the window list.
    static std::shared_ptr<WindowControl> make(PlatformPtr platform);
    explicit WindowControl(PlatformPtr platform);
    ~WindowControl() override;

    void watch(bool on) override;
    bool hasTimer() const override { return timer_ != 0; }
    std::optional<WindowSnapshot> last() const override { return lastSnapshot_; }
    // A fresh read with desktopShown filled in; neither published nor stored.
    void snapshot(bool minimized, std::function<void(WindowSnapshot)> done) override;
    void place(const WindowKey& window, Placement placement, ErrorCompletion done) override;
    void arrange(const std::vector<ArrangedWindow>& windows, ErrorCompletion done) override;
    // Hides or brings back the apps on the window queue; answers on the main loop.
    void showDesktop(bool show, ErrorCompletion done) override;

    // Starts a read, or asks for one forced read after the one under way.
    void refresh(bool force);
    // The raw snapshot with its windows settled; updates the seen maps and `published`.
    WindowSnapshot publish(WindowSnapshot raw);
    // Whether show desktop still holds; forgets it once none of its apps is hidden any more.
    // Window queue (asks the display server about apps), like the desktop state below.
    bool desktopShown();

    std::vector<DisplayInfo> displays() const { return displays(*platform_); }
    static std::vector<DisplayInfo> displays(const PlatformBundle& platform);
    // One screen flipped into the global space of the first screen's height.
    static DisplayInfo displayInfo(const Screen& screen, double primaryHeight, bool isMain);
    std::vector<WindowReader::App> regularApps() const { return regularApps(*platform_); }
    static std::vector<WindowReader::App> regularApps(const PlatformBundle& platform);

    // Read-only views of the bookkeeping: reads started, one under way or asked for after it,
    // the Dock's windows of the last full scan, the notes observed while watching, the windows
    // seen and published.
    std::uint64_t ticks() const { return ticks_; }
    bool isReading() const { return reading_; }
    bool readQueued() const { return readAgain_; }
    const std::vector<WindowInfo>& docked() const { return docked_; }
    std::size_t observerCount() const { return observers_.size(); }
    std::size_t seenCount() const { return firstSeen_.size(); }
    std::size_t publishedCount() const { return published_.size(); }
    bool isPrimed() const { return primed_; }
    // The apps show desktop hid and the one that was in front (window queue).
    const std::vector<std::int32_t>& desktopApps() const { return desktopApps_; }
    std::optional<std::int32_t> desktopFront() const { return desktopFront_; }

private:
    // A read's input: the screens, apps and trust come from the display server, so they are
    // read on the queue; `previous` is the main loop's, handed over.
    static WindowReader::Input input(const PlatformBundle& platform, bool minimized, std::vector<WindowInfo> previous);
    // The minimized and hidden windows of the last picture, which a read without the Dock keeps.
    std::vector<WindowInfo> previousWindows() const;
    // A read on the queue; `running` lists which of `watchedPIDs` still run.
    using ReadDone = std::function<void(WindowSnapshot, std::unordered_set<std::int32_t> running)>;
    void readOnQueue(bool minimized, std::vector<std::int32_t> watchedPIDs, ReadDone done);
    void readFinished(WindowSnapshot snapshot, bool scannedMinimized, const std::unordered_set<std::int32_t>& running);
    // Window queue: hides or brings back the apps; the log line when something was done.
    std::optional<std::string> changeDesktop(bool show);
    // Posts `line` to the log on the main loop.
    void logLater(std::string line) const;
    // A read now and another one 0.35 s later, so that watchers see where things ended up.
    void followUp();
    // On the window queue: runs `next` 0.15 s later when an app was just unhidden, else at once.
    void afterUnhiding(bool unhid, Job next);

    ExecutorPtr queue_;
    TimerID timer_ = 0;
    std::vector<Subscription> observers_;
    std::optional<WindowSnapshot> lastSnapshot_;
    bool reading_ = false;
    bool readAgain_ = false;
    std::vector<WindowInfo> docked_;
    std::uint64_t ticks_ = 0;
    struct Seen {
        TimePoint at;
        WindowInfo window;
    };
    std::unordered_map<WindowKey, TimePoint> firstSeen_;
    std::unordered_map<WindowKey, Seen> lastSeen_;
    std::unordered_set<WindowKey> published_;
    bool primed_ = false;
    // Show desktop: owned by the window queue.
    std::vector<std::int32_t> desktopApps_;
    std::optional<std::int32_t> desktopFront_;
    TimePoint desktopSince_ = TimePoint::min();

    PlatformPtr platform_;
    MainLoopPtr mainLoop_;
    std::shared_ptr<const WindowReader> reader_;
};

}  // namespace brevanto::mac
