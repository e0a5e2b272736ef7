#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Accessibility.h"
#include "platform/RunningApps.h"
#include "platform/WindowList.h"

namespace brevanto {

// The windows of an X11 desktop through EWMH, in the shapes the window control reads: the
// window list (clients front to back, frames grown by their decorations), one screen per
// monitor with its work area as its visible frame, the apps that own client windows (by
// _NET_WM_PID, else the X server's record of the client's process), and each client with a
// process as an Accessibility window element (pid, XID) whose position, size, minimized state
// and raise go to the window manager. With no window manager the client windows are moved
// directly and hiding is refused.
//
// Every answer comes from a table of the server's state (WindowTable) that is read once and
// then kept current from the server's events: a read asks the server again only for what the
// events said changed, all of it in one pipelined batch. xcb stays inside the .cpp; one
// connection of its own, used under a lock from any thread, and a thread that takes in the
// events as they come.
class XdgAppCatalog;

class X11Windows final : public WindowList, public RunningApps, public Accessibility {
public:
    // None when the display cannot be opened.
    static std::shared_ptr<X11Windows> open(const char* displayName = nullptr);
    // Called when an X call finds the connection broken (the X server ended), on that call's
    // thread, with the display's name; it may end or replace the process. Unset, or once it
    // returns, every later call on the display fails at once instead of ending the process.
    static void onDisplayLost(std::function<void(const std::string& display)> handler);
    ~X11Windows() override;
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    // WindowList
    nlohmann::json copyWindowInfo(std::uint32_t options, std::uint32_t relativeToWindow) const override;
    Screens screens() const override;
    bool reduceMotion() const override { return false; }

    // RunningApps: an app is a process that owns client windows; hiding one minimises its
    // windows, and unhiding brings back the ones minimised for it.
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

    // Accessibility of the client windows only; trust is the desktop's (LinuxAccessibility).
    bool isProcessTrusted() const override { return true; }
    bool promptForTrust() override { return true; }
    int setMessagingTimeout(const AXElement& element, double seconds) override;
    int copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) override;
    int setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) override;
    int performAction(const AXElement& element, const std::string& action) override;

    // "X11 :1 windows", "X11 :1 windows without a window manager".
    std::string describe() const;
    // Apps then carry the ids of the desktop entries they were started from; without a
    // catalog, or when no entry fits, an app's id is its application id or its WM_CLASS.
    void identifyAppsWith(std::shared_ptr<const XdgAppCatalog> catalog);
    // How many times this connection has waited for the server so far.
    std::uint64_t roundTrips() const;

private:
    struct Impl;
    explicit X11Windows(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
