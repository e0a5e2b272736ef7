#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/WindowList.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// The window server of the simulated desktop. A window is an Accessibility element of its app
// (subrole, title, position, size, minimized), listed in the app's "AXWindows", so that what
// the helper writes through Accessibility is what the window list shows next. The list holds
// the windows front to back: a minimized window, or any window of a hidden app, is off screen
// (absent from the on-screen list) yet still present to Accessibility; the windows of an app
// that ended are gone.
struct WindowsState {
    struct Window {
        std::uint32_t number = 0;
        AXElement element;
        std::int64_t layer = 0;
        std::optional<double> alpha = 1.0;
        std::optional<std::string> cgName;  // the list's title
        bool listed = true;                 // false: known to Accessibility only
    };
    std::vector<Window> windows;  // front to back
    std::uint32_t nextNumber = 100;
    // Entries given as JSON text, put in front of the list as they are.
    std::vector<std::string> rawEntries;
    bool listAvailable = true;
    Screens screens;
    bool reduceMotion = false;
    bool following = false;  // the Accessibility follower is installed
};

class SimulatedWindowList final : public WindowList {
public:
    explicit SimulatedWindowList(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    nlohmann::json copyWindowInfo(std::uint32_t options, std::uint32_t relativeToWindow) const override;
    Screens screens() const override;
    bool reduceMotion() const override;

    // The simulation's side.
    struct Open {
        std::string title;
        Rect frame;  // global, top left of the first screen, y down
        std::string subrole = "AXStandardWindow";
        bool minimized = false;
        std::int64_t layer = 0;
        std::optional<double> alpha = 1.0;
        // The list's title: the window's title unless set.
        std::optional<std::string> cgName = std::nullopt;
        bool listed = true;
    };
    // Opens a window of app `pid` in front of the others; returns its window number.
    std::uint32_t open(std::int32_t pid, const Open& window);
    void close(std::uint32_t number);
    std::optional<AXElement> element(std::uint32_t number) const;
    // The window's frame as Accessibility holds it.
    std::optional<Rect> frame(std::uint32_t number) const;
    void move(std::uint32_t number, const Rect& frame);
    void minimize(std::uint32_t number, bool minimized);
    // One entry of any shape, in front of the real ones.
    void injectRawEntry(std::string jsonText);
    void setListAvailable(bool available);
    // Screens in the screen system's space (origin bottom left, y up).
    void setScreens(std::vector<Screen> screens, std::optional<std::size_t> main);
    void setReduceMotion(bool on);

private:
    SimulatedDesktopPtr world_;
};

// A screen of 1440 x 900 points with a menu bar and no Dock, and three windows for the demo apps.
void seedDemoWindows(const SimulatedDesktopPtr& world);

}  // namespace brevanto
