#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Accessibility.h"
#include "runtime/Sleeper.h"
#include "wire/Placement.h"
#include "wire/WindowSnapshot.h"

namespace brevanto {
class RunningApps;
class WindowList;
}  // namespace brevanto

namespace brevanto::mac {

// Reads the windows of the other applications from the window list and their Accessibility
// trees, and does the Accessibility work of moving them. Every member runs on the window
// queue only: they block (Accessibility calls, waits on the sleeper). Holds no state between
// calls beyond the services it was made with.
class WindowReader {
public:
    // One running regular application.
    struct App {
        std::int32_t pid = 0;
        std::string name;  // "?" when the application has none
        std::optional<std::string> bundleID;
        bool hidden = false;
        friend bool operator==(const App&, const App&) = default;
    };

    // One Accessibility window.
    struct AXWindow {
        AXElement app;
        AXElement window;
        Rect frame;
        std::string title;  // empty when the window has none
        bool minimized = false;
        friend bool operator==(const AXWindow&, const AXWindow&) = default;
    };

    // One read's input, built on the main loop.
    struct Input {
        std::vector<DisplayInfo> displays;
        std::vector<App> apps;  // in the system's order
        bool trusted = false;
        std::int32_t ownPID = 0;
        bool minimized = false;  // also collect minimized windows
        // Minimized or hidden windows of the last snapshot, for applications that cannot be read.
        std::vector<WindowInfo> previous;
    };

    // Per read: process id to its Accessibility windows, none when the app could not be read.
    using AXCache = std::map<std::int32_t, std::optional<std::vector<AXWindow>>>;
    // Per read: process id to the (number, integral frame) of its off-screen list entries.
    using OffscreenMap = std::map<std::int32_t, std::vector<std::pair<std::uint32_t, Rect>>>;

    struct Services {
        std::shared_ptr<Accessibility> accessibility;
        std::shared_ptr<const WindowList> windows;
        std::shared_ptr<const RunningApps> apps;
        SleeperPtr sleeper;
    };

    static constexpr double kMessagingTimeout = 0.4;
    static constexpr double kMinimumSide = 40;
    static constexpr double kMinimumAlpha = 0.01;
    static constexpr std::uint32_t kSyntheticBits = 0xF0000000u;
    static constexpr double kAnimation = 0.34;
    static constexpr double kStep = 1.0 / 60.0;
    static constexpr double kSlowFirstStep = 0.08;
    static constexpr double kFrontmostWait = 0.4;
    static constexpr double kFrontmostPoll = 0.015;
    static constexpr double kAfterFrontmost = 0.18;
    // The most an arrangement waits for apps to come to the front, all waits together.
    static constexpr double kRestackBudget = 3.0;

    // What the placement worker is handed.
    struct WorkOrder {
        WindowInfo window;
        Placement placement = Placement::left;
        std::optional<Rect> target;  // none for front and minimize
        bool reduceMotion = false;
    };
    struct Placed {
        std::optional<std::string> error;
        int steps = 0;  // animation steps performed
    };
    // A window of an arrangement and the snapshot window chosen for it.
    struct Match {
        ArrangedWindow entry;
        WindowInfo window;
    };
    using AnimationItem = std::pair<AXWindow, Rect>;

    explicit WindowReader(Services services);

    // The displays as given, the windows found and the trust; desktopShown is left absent.
    WindowSnapshot read(const Input& input) const;

    // The application's windows; empty when it reports none; none when it cannot be read.
    std::optional<std::vector<AXWindow>> axWindows(std::int32_t pid) const;
    // A standard window or dialog; none for anything else. Sets `failed` (never clears it) when
    // the window cannot be read.
    std::optional<AXWindow> readAXWindow(const AXElement& window, const AXElement& app, bool& failed) const;
    // From "AXPosition" and "AXSize".
    std::optional<Rect> frame(const AXElement& element) const;
    std::optional<std::vector<AXWindow>> cachedAXWindows(std::int32_t pid, AXCache& cache) const;

    // The number of a hidden or minimized window: an unused off-screen entry with its frame,
    // else a synthetic number from the process id and the frame. Adds it to `used`.
    static std::uint32_t windowNumber(std::int32_t pid, const AXWindow& window, const OffscreenMap& offscreen,
                                      std::set<std::uint32_t>& used);
    // The display whose frame overlaps `rect` most; the first on a tie or no overlap; 0 without
    // displays.
    static std::uint32_t displayID(const Rect& rect, const std::vector<DisplayInfo>& displays);
    // The smallest rectangle of whole numbers holding `rect`: origin down, far edge up.
    static Rect integral(const Rect& rect);
    // 32-bit FNV-1a.
    static std::uint32_t fnv1a(std::string_view bytes);

    // Places one window: raise and front, then un-minimize and set, or animate to the target.
    Placed place(const WorkOrder& order) const;
    // The snapshot window's Accessibility window: by frame and title, by frame, then by title.
    std::optional<AXWindow> axWindow(const WindowInfo& matching) const;
    // Size, position, size: the size again in case the position limited it.
    void setFrame(const AXElement& window, const Rect& frame) const;
    // Moves every item to its target together, eased, in steps of 1/60 s; returns the steps.
    int animate(const std::vector<AnimationItem>& items, bool reduceMotion, double duration) const;
    // Moves, minimizes and restacks the matched windows so the first shown entry ends in front.
    void arrange(const std::vector<Match>& matches, const std::vector<DisplayInfo>& displays, bool reduceMotion) const;
    // A saved frame as it is when its probe point lies on a display; otherwise mapped from all
    // visible frames onto the main display's.
    static Rect fit(const Rect& saved, const std::vector<DisplayInfo>& displays);

private:
    Services services_;
};

}  // namespace brevanto::mac
