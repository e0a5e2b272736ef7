/*
 * Plays the window server by joining two records in the shared world: the window table, which
 * holds order, number, layer and titles, and the Accessibility elements, which hold position, size
 * and minimized state. Opening a window writes both, and the list is computed afresh from them on
 * each call, so a move or minimize needs no second update. The first opening also installs a
 * follower that turns Accessibility raises into changes of window order. Closing removes the
 * window from both records and from its app's own list.
 */
#include "platform/sim/SimulatedWindows.h"
#include "platform/sim/SimulatedBlockingCalls.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedApps.h"

namespace brevanto {

namespace {

using json = nlohmann::json;

// Needs both attributes with the expected types; if either is absent or holds another type there
// is no frame, and the caller leaves the window out.
std::optional<Rect> elementFrame(const std::map<std::string, AXValue>& attributes) {
    auto position = attributes.find("AXPosition");
    auto size = attributes.find("AXSize");
    if (position == attributes.end() || size == attributes.end()) return std::nullopt;
    const auto* point = std::get_if<AXPoint>(&position->second);
    const auto* extent = std::get_if<AXSize>(&size->second);
    if (!point || !extent) return std::nullopt;
    return Rect{point->x, point->y, extent->width, extent->height};
}

bool elementMinimized(const std::map<std::string, AXValue>& attributes) {
    auto it = attributes.find("AXMinimized");
    return it != attributes.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
}

// The pointer refers into the windows vector, so it is valid only until that vector changes and
// only while the caller holds the world's lock.
WindowsState::Window* findWindow(WindowsState& state, std::uint32_t number) {
    auto it = std::find_if(state.windows.begin(), state.windows.end(),
                           [&](const WindowsState::Window& w) { return w.number == number; });
    return it == state.windows.end() ? nullptr : &*it;
}

// Raising a window brings it in front of the others; making an app frontmost activates it.
void follow(const std::weak_ptr<SimulatedDesktop>& weak, const AXWrite& write) {
    auto world = weak.lock();
    if (!world) return;
    // Raises arrive as actions and frontmost changes as attribute writes, hence the opposite tests
    // on write.action.
    if (write.action && write.name == "AXRaise") {
        auto held = world->lock();
        auto& windows = world->part<WindowsState>(held).windows;
        auto it = std::find_if(windows.begin(), windows.end(),
                               [&](const WindowsState::Window& w) { return w.element == write.element; });
        // Rotating moves one window to the front and keeps the order of the rest: raising C in A,
        // B, C gives C, A, B.
        if (it != windows.end()) std::rotate(windows.begin(), it, it + 1);
        return;
    }
    if (!write.action && write.name == "AXFrontmost" && write.element.isApplication()) {
        const auto* on = std::get_if<bool>(&write.value);
        // Only a true value activates; writing false does not hand the front to another app.
        if (on && *on) SimulatedApps(world).activate(write.element.pid);
    }
}

}  // namespace

// Returns null when the list is unavailable, as distinct from an empty array when nothing
// qualifies. The second parameter is ignored, so the list is not narrowed relative to a window.
json SimulatedWindowList::copyWindowInfo(std::uint32_t options, std::uint32_t) const {
    auto held = world_->lock();
    auto& state = world_->part<WindowsState>(held);
    if (!state.listAvailable) return nullptr;
    auto& apps = world_->part<AppsState>(held);
    const auto& elements = world_->part<AccessibilityState>(held).elements;
    const bool onScreenOnly = (options & optionOnScreenOnly) != 0;

    json list = json::array();
    // Parsing without exceptions turns malformed text into a discarded value that still takes its
    // place in the list. Raw entries skip the filters below, including the on-screen one.
    for (const auto& raw : state.rawEntries) list.push_back(json::parse(raw, nullptr, false));
    for (const auto& window : state.windows) {
        if (!window.listed) continue;
        const auto* app = apps.find(window.element.pid);
        if (!app || app->app.terminated) continue;
        auto attributes = elements.find(window.element);
        if (attributes == elements.end()) continue;
        auto frame = elementFrame(attributes->second);
        if (!frame) continue;
        // Minimizing affects one window, hiding affects all of the app's windows. With the
        // on-screen option such a window is dropped; without it, it is listed but lacks the
        // on-screen key.
        const bool onScreen = !app->app.hidden && !elementMinimized(attributes->second);
        if (onScreenOnly && !onScreen) continue;

        json entry = {
            {layer, window.layer},
            {ownerPID, window.element.pid},
            {number, window.number},
            {bounds, {{"X", frame->x}, {"Y", frame->y}, {"Width", frame->width}, {"Height", frame->height}}},
        };
        // Optional values are left out entirely when unset, so a reader has to cope with missing
        // keys, not with nulls.
        if (window.alpha) entry[alpha] = *window.alpha;
        if (window.cgName) entry[name] = *window.cgName;
        if (app->app.name) entry[ownerName] = *app->app.name;
        if (onScreen) entry[isOnscreen] = true;
        list.push_back(std::move(entry));
    }
    return list;
}

Screens SimulatedWindowList::screens() const {
    noteBlockingCall(*world_, "windows.screens");
    auto held = world_->lock();
    return world_->part<WindowsState>(held).screens;
}

bool SimulatedWindowList::reduceMotion() const {
    noteBlockingCall(*world_, "windows.reduceMotion");
    auto held = world_->lock();
    return world_->part<WindowsState>(held).reduceMotion;
}

std::uint32_t SimulatedWindowList::open(std::int32_t pid, const Open& spec) {
    SimulatedAccessibility ax(world_);
    auto held = world_->lock();
    auto& state = world_->part<WindowsState>(held);
    // The flag lives in the world, not in this object, so several window lists over one world
    // install a single follower. The captured pointer is weak so the follower does not keep the
    // world alive.
    if (!state.following) {
        state.following = true;
        std::weak_ptr<SimulatedDesktop> weak = world_;
        ax.follow([weak](const AXWrite& write) { follow(weak, write); });
    }
    const AXElement element = ax.addElement(pid, {{"AXRole", std::string("AXWindow")},
                                                  {"AXSubrole", spec.subrole},
                                                  {"AXTitle", spec.title},
                                                  {"AXPosition", AXPoint{spec.frame.x, spec.frame.y}},
                                                  {"AXSize", AXSize{spec.frame.width, spec.frame.height}},
                                                  {"AXMinimized", spec.minimized},
                                                  {"AXMain", false}});
    const AXElement app = Accessibility::application(pid);
    auto appAttributes = ax.attributes(app);
    // The app's window list is read, extended and written back whole. New windows go at its end,
    // while the window table puts them at its front, so the two orders differ.
    std::vector<AXElement> list;
    if (auto it = appAttributes.find("AXWindows"); it != appAttributes.end()) {
        if (const auto* existing = std::get_if<std::vector<AXElement>>(&it->second)) list = *existing;
    }
    list.push_back(element);
    ax.set(app, "AXWindows", list);
    // Added only when absent, so opening a window does not take the frontmost state from an app
    // that already has it.
    if (!appAttributes.count("AXFrontmost")) ax.set(app, "AXFrontmost", false);

    WindowsState::Window window;
    // Numbers only grow and are not reused after a close; in a fresh world the first window gets
    // 100 and the next 101.
    window.number = state.nextNumber++;
    window.element = element;
    window.layer = spec.layer;
    window.alpha = spec.alpha;
    // An unset list title falls back to the window title, so a window opened here has a name in
    // the list even if that name is empty.
    window.cgName = spec.cgName ? spec.cgName : std::optional<std::string>(spec.title);
    window.listed = spec.listed;
    state.windows.insert(state.windows.begin(), window);
    return window.number;
}

void SimulatedWindowList::close(std::uint32_t number) {
    SimulatedAccessibility ax(world_);
    auto held = world_->lock();
    auto& state = world_->part<WindowsState>(held);
    auto* window = findWindow(state, number);
    if (!window) return;
    // Copied before the erase, which invalidates the window pointer; the element is still needed
    // for the Accessibility cleanup. An unknown number has already returned without effect.
    const AXElement element = window->element;
    // The pointer's distance from the start of the vector gives the index to erase.
    state.windows.erase(state.windows.begin() + (window - state.windows.data()));
    const AXElement app = Accessibility::application(element.pid);
    auto attributes = ax.attributes(app);
    if (auto it = attributes.find("AXWindows"); it != attributes.end()) {
        if (auto* list = std::get_if<std::vector<AXElement>>(&it->second)) {
            list->erase(std::remove(list->begin(), list->end(), element), list->end());
            ax.set(app, "AXWindows", *list);
        }
    }
    // Removed after the app's list has dropped it, so that list no longer names the element once
    // it is gone.
    world_->part<AccessibilityState>(held).elements.erase(element);
}

std::optional<AXElement> SimulatedWindowList::element(std::uint32_t number) const {
    auto held = world_->lock();
    auto* window = findWindow(world_->part<WindowsState>(held), number);
    if (!window) return std::nullopt;
    return window->element;
}

// Reads the Accessibility attributes, so it works for unlisted and minimized windows too; nullopt
// means an unknown number or unusable attributes.
std::optional<Rect> SimulatedWindowList::frame(std::uint32_t number) const {
    auto found = element(number);
    if (!found) return std::nullopt;
    return elementFrame(SimulatedAccessibility(world_).attributes(*found));
}

// Position and size are two separate writes through Accessibility, and the window list picks them
// up on its next call. An unknown number is ignored.
void SimulatedWindowList::move(std::uint32_t number, const Rect& frame) {
    auto found = element(number);
    if (!found) return;
    SimulatedAccessibility ax(world_);
    ax.set(*found, "AXPosition", AXPoint{frame.x, frame.y});
    ax.set(*found, "AXSize", AXSize{frame.width, frame.height});
}

void SimulatedWindowList::minimize(std::uint32_t number, bool minimized) {
    if (auto found = element(number)) SimulatedAccessibility(world_).set(*found, "AXMinimized", minimized);
}

// The text is stored unparsed and parsed again for each list, so bad JSON is not reported here.
void SimulatedWindowList::injectRawEntry(std::string jsonText) {
    auto held = world_->lock();
    world_->part<WindowsState>(held).rawEntries.push_back(std::move(jsonText));
}

void SimulatedWindowList::setListAvailable(bool available) {
    auto held = world_->lock();
    world_->part<WindowsState>(held).listAvailable = available;
}

void SimulatedWindowList::setScreens(std::vector<Screen> screens, std::optional<std::size_t> main) {
    auto held = world_->lock();
    world_->part<WindowsState>(held).screens = Screens{std::move(screens), main};
}

void SimulatedWindowList::setReduceMotion(bool on) {
    auto held = world_->lock();
    world_->part<WindowsState>(held).reduceMotion = on;
}

void seedDemoWindows(const SimulatedDesktopPtr& world) {
    SimulatedWindowList windows(world);
    // Bottom-left space: the menu bar takes the top 25 points.
    windows.setScreens({Screen{1, "Built-in Display", {0, 0, 1440, 900}, {0, 0, 1440, 875}}}, 0);
    // Takes the first running instance; an app that is not running yields nullopt and its demo
    // window is skipped.
    const auto pidOf = [&](const std::string& bundleID) -> std::optional<std::int32_t> {
        auto found = SimulatedApps(world).applications(bundleID);
        if (found.empty()) return std::nullopt;
        return found.front().pid;
    };
    const auto open = [&](const std::string& bundleID, const std::string& title, const Rect& frame) {
        if (auto pid = pidOf(bundleID)) windows.open(*pid, {.title = title, .frame = frame});
    };
    // Each opening goes in front of the last, so with all three apps running the order from the
    // front is TextEdit, Notes, Safari.
    open("com.apple.Safari", "Start Page", {80, 60, 1000, 700});
    open("com.apple.Notes", "Notes", {700, 200, 600, 500});
    open("com.apple.TextEdit", "Untitled", {300, 150, 640, 480});
}

}  // namespace brevanto
