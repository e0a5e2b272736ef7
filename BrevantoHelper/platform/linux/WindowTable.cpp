/*
 * Answers questions about windows, apps and monitors from a WindowTable that some desktop's reader
 * has filled. Apart from programOf, which looks in /proc, the code works on the values it is
 * handed. Window frames and positions leave here relative to table.origin(), while the table keeps
 * the server's coordinates. appsOf folds windows into processes and asks AppIdentifier for their
 * ids, which it remembers between calls. The work area helpers at the end are for readers that are
 * still filling a table.
 */
#include "platform/linux/WindowTable.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/linux/XdgAppCatalog.h"

namespace brevanto {

// The pointer aims into windows, so it holds only until that vector is changed or refilled.
const DesktopWindow* WindowTable::find(std::uint32_t id) const {
    for (const auto& window : windows) {
        if (window.id == id) return &window;
    }
    return nullptr;
}

Point WindowTable::origin() const {
    // front() on an empty vector is undefined, so a table not read yet gets the server's own
    // origin.
    if (monitors.empty()) return {0, 0};
    return {monitors.front().frame.x, monitors.front().frame.y};
}

nlohmann::json windowListOf(const WindowTable& table, std::uint32_t options) {
    nlohmann::json list = nlohmann::json::array();
    const Point origin = table.origin();
    for (const auto& w : table.windows) {
        // A window that the server still shows but that is marked minimised counts as off screen.
        const bool onScreen = w.viewable && !w.minimized;
        if ((options & WindowList::optionOnScreenOnly) != 0 && !onScreen) continue;
        // With the first monitor at x 1920, a window at x 2000 is listed at X 80.
        nlohmann::json entry = {
            {WindowList::layer, w.layer},
            {WindowList::ownerPID, w.pid},
            {WindowList::number, w.id},
            {WindowList::bounds,
             {{"X", w.frame.x - origin.x}, {"Y", w.frame.y - origin.y}, {"Width", w.frame.width}, {"Height", w.frame.height}}},
            {WindowList::isOnscreen, onScreen},
        };
        // Unknown values are left out of the entry, not written as null, so readers must test for
        // the key.
        if (w.alpha) entry[WindowList::alpha] = *w.alpha;
        if (w.name) entry[WindowList::name] = *w.name;
        if (!w.wmClass.empty()) entry[WindowList::ownerName] = w.wmClass;
        list.push_back(std::move(entry));
    }
    return list;
}

std::string programOf(std::int32_t pid) {
    if (pid <= 0) return {};
    const std::string proc = "/proc/" + std::to_string(pid);
    char target[4096];
    // readlink adds no terminating zero, so the text is built from the returned length. It fails
    // for a process that is gone or may not be inspected; comm is tried then.
    const ssize_t length = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0) {
        std::string path(target, static_cast<std::size_t>(length));
        // The kernel appends this mark when the file was removed or replaced while running:
        // "/usr/bin/foo (deleted)" gives "foo".
        if (const auto deleted = path.rfind(" (deleted)"); deleted != std::string::npos) path.erase(deleted);
        // Without a slash rfind gives npos, and npos + 1 is 0: the whole text is returned.
        return path.substr(path.rfind('/') + 1);
    }
    std::string comm;
    // A file that cannot be opened leaves comm empty. The kernel cuts longer names here to 15
    // characters.
    std::getline(std::ifstream(proc + "/comm"), comm);
    return comm;
}

namespace {

// Clue texts remembered with the desktop entry they led to; forgotten past this many, so that
// windows inventing names cannot grow the memory.
constexpr std::size_t kIdentifiedLimit = 4096;

}  // namespace

void AppIdentifier::use(std::shared_ptr<const XdgAppCatalog> catalog) {
    catalog_ = std::move(catalog);
    // Remembered ids came from the old catalog. The programs stay, as they do not depend on it.
    identified_.clear();
}

std::optional<std::string> AppIdentifier::operator()(const DesktopWindow& w) {
    if (!catalog_) return std::nullopt;
    auto program = programs_.find(w.pid);
    // /proc is read once per process id and the answer kept, even an empty one, until keepOnly
    // drops it.
    if (program == programs_.end()) program = programs_.emplace(w.pid, programOf(w.pid)).first;
    WindowAppClues clues{w.appID, w.wmClass, w.wmInstance, program->second};
    // The line breaks keep clues apart that would otherwise run together, such as "ab" and "c"
    // against "a" and "bc".
    const std::string key =
        clues.applicationID.value_or("") + '\n' + clues.wmClass + '\n' + clues.wmInstance + '\n' + clues.executable;
    // A remembered "no entry found" is an answer too and spares asking the catalog again.
    if (auto it = identified_.find(key); it != identified_.end()) return it->second;
    if (identified_.size() >= kIdentifiedLimit) identified_.clear();
    return identified_.emplace(key, catalog_->appIDFor(clues)).first->second;
}

void AppIdentifier::keepOnly(const std::vector<DesktopWindow>& windows) {
    std::set<std::int32_t> pids;
    for (const auto& w : windows) pids.insert(w.pid);
    // The system hands ended process ids to new programs, so a name kept too long would be given
    // to the wrong one.
    std::erase_if(programs_, [&](const auto& entry) { return pids.count(entry.first) == 0; });
}

std::vector<RunningApp> appsOf(const WindowTable& table, AppIdentifier& identify,
                               const std::function<bool(std::int32_t pid)>& hidden) {
    // Stays empty when the active window is not in the table; no app is marked active then.
    std::optional<std::int32_t> activePID;
    if (table.active) {
        if (const DesktopWindow* w = table.find(*table.active)) activePID = w->pid;
    }
    std::vector<RunningApp> list;
    std::set<std::int32_t> seen;
    for (const auto& w : table.windows) {
        // The first window of a process, the front one, decides the app's place, id and name:
        // windows of 7, 9, 7 give the apps 7, 9.
        if (w.pid <= 0 || !seen.insert(w.pid).second) continue;
        RunningApp app;
        app.pid = w.pid;
        app.bundleID = identify(w);
        if (!app.bundleID) {
            if (w.appID && !w.appID->empty()) {
                app.bundleID = w.appID;
            } else if (!w.wmClass.empty()) {
                app.bundleID = w.wmClass;
            }
        }
        if (!w.wmClass.empty()) {
            app.name = w.wmClass;
        } else if (w.appID && !w.appID->empty()) {
            app.name = w.appID;
        }
        app.hidden = hidden(w.pid);
        app.active = activePID == w.pid;
        list.push_back(std::move(app));
    }
    return list;
}

std::optional<RunningApp> appWithPID(const std::vector<RunningApp>& apps, std::int32_t pid) {
    for (const auto& app : apps) {
        if (app.pid == pid) return app;
    }
    return std::nullopt;
}

std::vector<RunningApp> appsWithID(std::vector<RunningApp> apps, const std::string& bundleID) {
    // An app without an id compares unequal to any text and is dropped as well.
    std::erase_if(apps, [&](const RunningApp& app) { return app.bundleID != bundleID; });
    return apps;
}

std::optional<RunningApp> frontmostOf(std::vector<RunningApp> apps) {
    for (auto& app : apps) {
        // The list is this function's own copy, so the app can be moved out of it.
        if (app.active) return std::move(app);
    }
    return std::nullopt;
}

const DesktopWindow* windowElement(const WindowTable& table, const AXElement& element) {
    if (element.isApplication() || element.pid <= 0) return nullptr;
    // The node is the window id that tableAttribute widened to 64 bits. The process is compared as
    // well, because a server can give a closed window's id to another client.
    const DesktopWindow* w = table.find(static_cast<std::uint32_t>(element.node));
    if (w == nullptr || w->pid != element.pid) return nullptr;
    return w;
}

int tableAttribute(const WindowTable& table, const AXElement& element, const std::string& attribute, AXValue& value,
                   const std::function<bool(const DesktopWindow&)>& minimizedForHiding) {
    // On an error value is left untouched. For an app one pass collects its windows and whether
    // the active one is among them.
    if (element.isApplication()) {
        if (element.pid <= 0) return axerror::cannotComplete;  // windows without a process have no app
        std::vector<AXElement> windows;
        bool front = false;
        for (const auto& w : table.windows) {
            if (w.pid != element.pid) continue;
            windows.push_back(AXElement{w.pid, static_cast<std::uint64_t>(w.id)});
            front |= table.active == w.id;
        }
        // Tested before the attribute's name, so an absent app gives cannotComplete even for an
        // unknown attribute.
        if (windows.empty()) return axerror::cannotComplete;  // no such app on this desktop
        if (attribute == "AXWindows") {
            value = std::move(windows);
        } else if (attribute == "AXFrontmost") {
            value = front;
        } else {
            return axerror::attributeUnsupported;
        }
        return axerror::success;
    }
    const DesktopWindow* w = windowElement(table, element);
    if (w == nullptr) return axerror::invalidUIElement;
    if (attribute == "AXRole") {
        value = std::string("AXWindow");
    } else if (attribute == "AXSubrole") {
        value = w->subrole;
    } else if (attribute == "AXTitle") {
        value = w->name.value_or("");
    } else if (attribute == "AXPosition") {
        const Point origin = table.origin();
        value = AXPoint{w->frame.x - origin.x, w->frame.y - origin.y};
    } else if (attribute == "AXSize") {
        value = AXSize{w->frame.width, w->frame.height};
    } else if (attribute == "AXMinimized") {
        value = w->minimized && !minimizedForHiding(*w);
    } else {
        return axerror::attributeUnsupported;
    }
    return axerror::success;
}

void putOriginFirst(std::vector<DesktopMonitor>& monitors) {
    // With monitors at x -1920 and 0 the second moves to the front. When none contains (0, 0) the
    // order stays as it was.
    std::stable_partition(monitors.begin(), monitors.end(),
                          [](const DesktopMonitor& m) { return m.frame.contains(Point{0, 0}); });
}

Rect workAreaOn(const Rect& monitor, const std::optional<Rect>& area) {
    if (!area) return monitor;
    const double left = std::max(monitor.x, area->x), top = std::max(monitor.y, area->y);
    const double right = std::min(monitor.x + monitor.width, area->x + area->width);
    const double bottom = std::min(monitor.y + monitor.height, area->y + area->height);
    // Areas that merely touch have no width or height in common and count as not meeting. Written
    // as a negation, the test also catches values that are not numbers.
    if (!(right > left && bottom > top)) return monitor;
    return Rect{left, top, right - left, bottom - top};
}

// Struts count from the root's edges, not the monitor's. With two monitors of 1920 side by side, a
// left strut of 50 ends at x 50: the left monitor starts at 50, while the right one, starting at
// 1920, is not reached.
Rect workAreaWithoutStruts(const Rect& monitor, const Rect& root, const std::vector<DesktopWindow>& windows) {
    double left = monitor.x, top = monitor.y;
    double right = monitor.x + monitor.width, bottom = monitor.y + monitor.height;
    // Whether [from, to] along an edge meets the monitor's [low, high).
    auto meets = [](double from, double to, double low, double high) { return from < high && to >= low; };
    for (const auto& w : windows) {
        if (w.strut.size() != 12) continue;
        const auto& s = w.strut;
        auto at = [&](std::size_t i) { return double(s[i]); };
        if (s[0] > 0 && meets(at(4), at(5), monitor.y, monitor.y + monitor.height) && root.x + at(0) > monitor.x) {
            // Several panels on one edge do not add up; the one reaching furthest in decides.
            left = std::max(left, root.x + at(0));
        }
        if (s[1] > 0 && meets(at(6), at(7), monitor.y, monitor.y + monitor.height) &&
            root.x + root.width - at(1) < monitor.x + monitor.width) {
            right = std::min(right, root.x + root.width - at(1));
        }
        if (s[2] > 0 && meets(at(8), at(9), monitor.x, monitor.x + monitor.width) && root.y + at(2) > monitor.y) {
            top = std::max(top, root.y + at(2));
        }
        if (s[3] > 0 && meets(at(10), at(11), monitor.x, monitor.x + monitor.width) &&
            root.y + root.height - at(3) < monitor.y + monitor.height) {
            bottom = std::min(bottom, root.y + root.height - at(3));
        }
    }
    // Struts that leave nothing over are ignored as a whole.
    if (!(right > left && bottom > top)) return monitor;
    return Rect{left, top, right - left, bottom - top};
}

Screens WindowTable::screens() const {
    Screens screens{{}, std::nullopt};
    if (monitors.empty()) return screens;
    const Rect first = monitors.front().frame;
    auto flipped = [&](const Rect& r) {
        // Turns y around the first monitor's bottom edge. With a first monitor 1080 high at y 0, a
        // second one 1024 high at y 0 gets 1080 - 1024 = 56.
        return Rect{r.x - first.x, (first.y + first.height) - (r.y + r.height), r.width, r.height};
    };
    std::optional<Point> activeCentre;
    if (active) {
        if (const DesktopWindow* window = find(*active)) {
            activeCentre = Point{window->frame.x + window->frame.width / 2, window->frame.y + window->frame.height / 2};
        }
    }
    // The first monitor is the main one when no window is active or its centre lies on none of
    // them.
    screens.main = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const DesktopMonitor& monitor = monitors[i];
        screens.list.push_back(Screen{static_cast<std::int64_t>(i + 1), monitor.name, flipped(monitor.frame),
                                      flipped(monitor.workArea)});
        if (activeCentre && monitor.frame.contains(*activeCentre)) screens.main = i;
    }
    return screens;
}

}  // namespace brevanto
