#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Accessibility.h"
#include "platform/RunningApps.h"
#include "platform/WindowList.h"
#include "platform/linux/WindowTable.h"

namespace brevanto {

class XdgAppCatalog;

// A Wayland compositor that lets other programs read and move its windows (sway's IPC, KWin's
// scripting). Frames are in its layout space: origin top left, y down, decorations included.
// Called under CompositorWindows' lock only.
class Compositor {
public:
    virtual ~Compositor() = default;

    // The windows front to back and the outputs; none when the compositor does not answer.
    virtual std::optional<WindowTable> read() = 0;
    // Puts the frame's top left at `position` and makes it `size` big; a tiled window is
    // floated first. False when the compositor refused.
    virtual bool setFrame(const DesktopWindow& window, std::optional<AXPoint> position, std::optional<AXSize> size) = 0;
    virtual bool focus(const DesktopWindow& window) = 0;
    // Takes the window off the screen; restore() brings it back as it was.
    virtual bool minimize(const DesktopWindow& window) = 0;
    virtual bool restore(const DesktopWindow& window) = 0;
    // "sway IPC", "KWin scripting".
    virtual std::string describe() const = 0;
};

// The windows of a Wayland compositor in the shapes the window control reads, as X11Windows
// gives them on X11: the window list, one screen per output, the apps that own windows (by
// the pid the compositor reports) and each window as an Accessibility element (pid, window
// id). Hiding an app minimises its windows and unhiding brings back the ones minimised for
// it. The list, the screens and the apps ask the compositor each time; the elements answer
// from that last read until a request changed something. Any thread, under one lock.
class CompositorWindows final : public WindowList, public RunningApps, public Accessibility {
public:
    explicit CompositorWindows(std::shared_ptr<Compositor> compositor);
    ~CompositorWindows() override;
    CompositorWindows(const CompositorWindows&) = delete;
    CompositorWindows& operator=(const CompositorWindows&) = delete;

    // WindowList
    nlohmann::json copyWindowInfo(std::uint32_t options, std::uint32_t relativeToWindow) const override;
    Screens screens() const override;
    bool reduceMotion() const override { return false; }

    // RunningApps
    std::vector<RunningApp> runningApplications() const override;
    std::optional<RunningApp> application(std::int32_t pid) const override;
    std::vector<RunningApp> applications(const std::string& bundleID) const override;
    std::optional<RunningApp> frontmostApplication() const override;
    bool hide(std::int32_t pid) override;
    bool unhide(std::int32_t pid) override;
    bool activate(std::int32_t pid) override;
    bool terminate(std::int32_t pid) override;
    // No notes: the window control's half-second reads see the changes.
    [[nodiscard]] Subscription observe(const std::string& name, Observer observer) override;

    // Accessibility of the windows only; the compositor itself grants it.
    bool isProcessTrusted() const override { return true; }
    bool promptForTrust() override { return true; }
    int setMessagingTimeout(const AXElement& element, double seconds) override;
    int copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) override;
    int setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) override;
    int performAction(const AXElement& element, const std::string& action) override;

    // "windows: sway IPC".
    std::string describe() const;
    // Apps then carry the ids of the desktop entries they were started from; without a
    // catalog, or when no entry fits, an app's id is its application id.
    void identifyAppsWith(std::shared_ptr<const XdgAppCatalog> catalog);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
