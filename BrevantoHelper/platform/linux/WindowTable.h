#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/RunningApps.h"
#include "platform/WindowList.h"
#include "wire/WindowSnapshot.h"

namespace brevanto {

class XdgAppCatalog;

// What a desktop's window server says about its windows and monitors, kept by whoever reads
// that server (X11Windows from X events) and read by every answer the window control asks
// for. Plain values in the server's own coordinates (root: origin top left, y down); no
// library types, so any desktop's reader can fill it.
struct DesktopWindow {
    std::uint32_t id = 0;
    std::int32_t pid = 0;  // 0 when no process could be found
    std::int64_t layer = 0;  // 0 for normal windows and dialogs; docks and desktops above
    std::optional<double> alpha;
    std::optional<std::string> name;
    std::string wmClass;
    std::string wmInstance;
    std::optional<std::string> appID;
    std::string subrole;  // "AXStandardWindow", "AXDialog" or another text
    bool viewable = false;
    bool minimized = false;
    Rect frame;                              // decorations and border included
    std::int64_t extents[4] = {0, 0, 0, 0};  // decorations: left, right, top, bottom
    std::int64_t border = 0;                 // the X border around the client
    // Space a dock or panel keeps for itself at the root's edges (_NET_WM_STRUT_PARTIAL):
    // left, right, top, bottom, then where along its edge each runs (start, end) in that
    // order; empty when it keeps none.
    std::vector<std::int64_t> strut;
};

struct DesktopMonitor {
    std::string name;
    Rect frame;
    Rect workArea;  // the frame without panels and docks
};

struct WindowTable {
    std::vector<DesktopWindow> windows;  // front to back
    std::vector<DesktopMonitor> monitors;  // the primary one first; never empty once read
    std::optional<std::uint32_t> active;
    bool showingDesktop = false;
    bool managed = false;  // a window manager runs

    const DesktopWindow* find(std::uint32_t id) const;
    // The first monitor's top left: the origin of every frame the window control sees.
    Point origin() const;
    // The monitors in the screen list's space (origin at the first one's bottom left, y up);
    // the main one holds the active window's centre.
    Screens screens() const;
};

// The window list's entries for the table's windows (see WindowList::copyWindowInfo), frames
// relative to the table's origin.
nlohmann::json windowListOf(const WindowTable& table, std::uint32_t options);
// The program name of a local process: its executable's file name, else its comm; empty when
// there is no such process.
std::string programOf(std::int32_t pid);

// The desktop-entry ids of the windows' apps, by the clues each window gives (application id,
// class, instance, the process's program), each set of clues asked of the catalog once. No
// catalog: no ids.
class AppIdentifier {
public:
    void use(std::shared_ptr<const XdgAppCatalog> catalog);
    std::optional<std::string> operator()(const DesktopWindow& window);
    // Forgets the processes that own none of `windows`.
    void keepOnly(const std::vector<DesktopWindow>& windows);

private:
    std::shared_ptr<const XdgAppCatalog> catalog_;
    std::map<std::string, std::optional<std::string>> identified_;
    std::map<std::int32_t, std::string> programs_;
};

// The processes that own the table's windows as apps, in the table's order: each one's id is
// its desktop entry's, else its window's application id, else its class; its name the class,
// else the application id. `hidden` says which are hidden.
std::vector<RunningApp> appsOf(const WindowTable& table, AppIdentifier& identify,
                               const std::function<bool(std::int32_t pid)>& hidden);
std::optional<RunningApp> appWithPID(const std::vector<RunningApp>& apps, std::int32_t pid);
std::vector<RunningApp> appsWithID(std::vector<RunningApp> apps, const std::string& bundleID);
std::optional<RunningApp> frontmostOf(std::vector<RunningApp> apps);

// The window that an Accessibility element names: only through its own app, so a window
// without a process is listed, but no element reaches it.
const DesktopWindow* windowElement(const WindowTable& table, const AXElement& element);
// An app's or a window's attribute as the table has it, frames relative to the table's origin.
// `minimizedForHiding` tells the windows taken away to hide their app: those count as hidden
// with it, not as minimised.
int tableAttribute(const WindowTable& table, const AXElement& element, const std::string& attribute, AXValue& value,
                   const std::function<bool(const DesktopWindow&)>& minimizedForHiding);

// Moves the monitor that holds the layout's origin to the front, keeping the others' order:
// for compositors that name no primary output.
void putOriginFirst(std::vector<DesktopMonitor>& monitors);

// The share of `area` on `monitor`; the whole monitor when they do not meet.
Rect workAreaOn(const Rect& monitor, const std::optional<Rect>& area);
// The monitor without the space that the windows' struts keep at the edges of `root` where
// they cross it.
Rect workAreaWithoutStruts(const Rect& monitor, const Rect& root, const std::vector<DesktopWindow>& windows);

}  // namespace brevanto
