#include "platform/linux/WindowTable.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

namespace brevanto {

const DesktopWindow* WindowTable::find(std::uint32_t id) const {
    for (const auto& window : windows) {
        if (window.id == id) return &window;
    }
    return nullptr;
}

Point WindowTable::origin() const {
    if (monitors.empty()) return {0, 0};
    return {monitors.front().frame.x, monitors.front().frame.y};
}

nlohmann::json windowListOf(const WindowTable& table, std::uint32_t options) {
    nlohmann::json list = nlohmann::json::array();
    const Point origin = table.origin();
    for (const auto& w : table.windows) {
        const bool onScreen = w.viewable && !w.minimized;
        if ((options & WindowList::optionOnScreenOnly) != 0 && !onScreen) continue;
        nlohmann::json entry = {
            {WindowList::layer, w.layer},
            {WindowList::ownerPID, w.pid},
            {WindowList::number, w.id},
            {WindowList::bounds,
             {{"X", w.frame.x - origin.x}, {"Y", w.frame.y - origin.y}, {"Width", w.frame.width}, {"Height", w.frame.height}}},
            {WindowList::isOnscreen, onScreen},
        };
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
    const ssize_t length = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0) {
        std::string path(target, static_cast<std::size_t>(length));
        if (const auto deleted = path.rfind(" (deleted)"); deleted != std::string::npos) path.erase(deleted);
        return path.substr(path.rfind('/') + 1);
    }
    std::string comm;
    std::getline(std::ifstream(proc + "/comm"), comm);
    return comm;
}

void putOriginFirst(std::vector<DesktopMonitor>& monitors) {
    std::stable_partition(monitors.begin(), monitors.end(),
                          [](const DesktopMonitor& m) { return m.frame.contains(Point{0, 0}); });
}

Rect workAreaOn(const Rect& monitor, const std::optional<Rect>& area) {
    if (!area) return monitor;
    const double left = std::max(monitor.x, area->x), top = std::max(monitor.y, area->y);
    const double right = std::min(monitor.x + monitor.width, area->x + area->width);
    const double bottom = std::min(monitor.y + monitor.height, area->y + area->height);
    if (!(right > left && bottom > top)) return monitor;
    return Rect{left, top, right - left, bottom - top};
}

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
    if (!(right > left && bottom > top)) return monitor;
    return Rect{left, top, right - left, bottom - top};
}

Screens WindowTable::screens() const {
    Screens screens{{}, std::nullopt};
    if (monitors.empty()) return screens;
    const Rect first = monitors.front().frame;
    auto flipped = [&](const Rect& r) {
        return Rect{r.x - first.x, (first.y + first.height) - (r.y + r.height), r.width, r.height};
    };
    std::optional<Point> activeCentre;
    if (active) {
        if (const DesktopWindow* window = find(*active)) {
            activeCentre = Point{window->frame.x + window->frame.width / 2, window->frame.y + window->frame.height / 2};
        }
    }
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
