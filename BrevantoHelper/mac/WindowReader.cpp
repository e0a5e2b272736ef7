/*
 * Builds window snapshots and moves windows by joining two sources through process and frame: the
 * window list, which has numbers, and Accessibility, which has the minimized state and control.
 * read() takes on-screen windows from the list and checks them against Accessibility, then adds
 * hidden and minimized ones from Accessibility, with a number borrowed from the off-screen list or
 * derived. place() and arrange() look the Accessibility window up again and act on it. Nothing is
 * remembered between calls, and they block their thread, sleeps included.
 */
#include "mac/WindowReader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/RunningApps.h"
#include "platform/WindowList.h"

namespace brevanto::mac {

namespace {

using json = nlohmann::json;

// A number that converts to T without loss: 3.0 reads as 3; 3.5, a value out of T's range, a
// flag or a text do not read at all.
template <class T>
std::optional<T> exactNumber(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    const json& value = *it;
    // Has to come before the signed test, which the library also answers with yes for unsigned
    // numbers; a value above the signed 64-bit range would not survive that branch.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            return std::nullopt;
        }
        return static_cast<T>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Infinity equals its own truncation, so it needs the separate test; 3.5 fails the second
        // one. -1.0 passes both and is turned away by the range below when T is unsigned.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
            d > static_cast<double>(std::numeric_limits<T>::max())) {
            return std::nullopt;
        }
        return static_cast<T>(d);
    }
    return std::nullopt;
}

std::optional<double> anyNumber(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> text(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The bounds dictionary as a rectangle: all four numbers present.
std::optional<Rect> bounds(const json& entry) {
    auto it = entry.find(WindowList::bounds);
    if (it == entry.end() || !it->is_object()) return std::nullopt;
    auto x = anyNumber(*it, "X");
    auto y = anyNumber(*it, "Y");
    auto width = anyNumber(*it, "Width");
    auto height = anyNumber(*it, "Height");
    if (!x || !y || !width || !height) return std::nullopt;
    return Rect{*x, *y, *width, *height};
}

// The list's entries, or none when the call failed or gave something else than dictionaries.
std::vector<json> entries(const WindowList& list, std::uint32_t options) {
    json result = list.copyWindowInfo(options, 0);
    if (!result.is_array()) return {};
    // One entry of the wrong kind discards the whole list, so that callers can look up keys in
    // each entry without testing it first.
    for (const auto& entry : result) {
        if (!entry.is_object()) return {};
    }
    return result.get<std::vector<json>>();
}

// Whole numbers that a key text can hold: a frame beyond them is not a window we can name.
bool nameable(const Rect& r) {
    // The limit lies below 2^53, so whole numbers up to it are exact in a double, and edges, at
    // most about twice as large, still fit the 64-bit integers that windowNumber() prints.
    constexpr double limit = 9.0e15;
    for (double v : {r.x, r.y, r.width, r.height}) {
        if (!std::isfinite(v) || std::fabs(v) > limit) return false;
    }
    return true;
}

double overlap(const Rect& a, const Rect& b) {
    const double left = std::max(a.x, b.x);
    const double right = std::min(a.x + a.width, b.x + b.width);
    const double top = std::max(a.y, b.y);
    const double bottom = std::min(a.y + a.height, b.y + b.height);
    // Rectangles that only touch share no area. {0, 0, 100, 100} and {90, 50, 100, 100} overlap by
    // 10 x 50 = 500.
    if (!(right > left) || !(bottom > top)) return 0;
    return (right - left) * (bottom - top);
}

}  // namespace

WindowReader::WindowReader(Services services) : services_(std::move(services)) {}

// The smallest whole-number rectangle around r, used wherever frames from the two sources are
// compared. The edges are rounded, not the size: x 10.4 with width 99.8 ends at 110.2, so it
// becomes 10 to 111, width 101.
Rect WindowReader::integral(const Rect& r) {
    const double x0 = std::floor(r.x);
    const double y0 = std::floor(r.y);
    const double x1 = std::ceil(r.x + r.width);
    const double y1 = std::ceil(r.y + r.height);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

std::uint32_t WindowReader::fnv1a(std::string_view bytes) {
    std::uint32_t hash = 0x811C9DC5u;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}

std::uint32_t WindowReader::displayID(const Rect& rect, const std::vector<DisplayInfo>& displays) {
    if (displays.empty()) return 0;
    // The first display is beaten only by a strictly larger share: ties go to the earlier display,
    // and a window outside all of them counts as on the first.
    const DisplayInfo* best = &displays.front();
    double bestArea = overlap(best->frame, rect);
    for (std::size_t i = 1; i < displays.size(); ++i) {
        const double area = overlap(displays[i].frame, rect);
        if (area > bestArea) {
            best = &displays[i];
            bestArea = area;
        }
    }
    return best->id;
}

// A window with the same process and whole-number frame in the off-screen list lends its real
// number. Otherwise one is derived from process and frame, so that it can stay the same from read
// to read while the window keeps its place. `used` spans one read and keeps two windows from being
// given the same number here.
std::uint32_t WindowReader::windowNumber(std::int32_t pid, const AXWindow& window, const OffscreenMap& offscreen,
                                         std::set<std::uint32_t>& used) {
    const Rect frame = integral(window.frame);
    if (auto it = offscreen.find(pid); it != offscreen.end()) {
        for (const auto& [number, entryFrame] : it->second) {
            if (entryFrame == frame && !used.count(number)) {
                used.insert(number);
                return number;
            }
        }
    }
    // Through int64 so that -0.0 prints as 0; readAXWindow() let only nameable frames in.
    auto whole = [](double v) { return std::to_string(static_cast<std::int64_t>(v)); };
    // Process 42 at {0, 25, 800, 600} gives "42|0,25,800,600".
    const std::string key = std::to_string(pid) + "|" + whole(frame.x) + "," + whole(frame.y) + "," +
                            whole(frame.width) + "," + whole(frame.height);
    // The OR sets the bits of kSyntheticBits in each derived number. Windows of one process with
    // equal frames hash alike, and the loop steps the later ones to the next free number.
    std::uint32_t number = fnv1a(key) | kSyntheticBits;
    while (used.count(number)) ++number;
    used.insert(number);
    return number;
}

std::optional<Rect> WindowReader::frame(const AXElement& element) const {
    AXValue position, size;
    if (services_.accessibility->copyAttribute(element, "AXPosition", position) != axerror::success) return std::nullopt;
    if (services_.accessibility->copyAttribute(element, "AXSize", size) != axerror::success) return std::nullopt;
    const auto* point = std::get_if<AXPoint>(&position);
    const auto* extent = std::get_if<AXSize>(&size);
    if (!point || !extent) return std::nullopt;
    return Rect{point->x, point->y, extent->width, extent->height};
}

std::optional<WindowReader::AXWindow> WindowReader::readAXWindow(const AXElement& window, const AXElement& app,
                                                                 bool& failed) const {
    auto& ax = *services_.accessibility;
    AXValue subrole;
    const int code = ax.copyAttribute(window, "AXSubrole", subrole);
    // The two other codes let through here mean that the element has no subrole, so it is simply
    // not a window to list. Any further error says nothing about the element, and `failed` tells
    // axWindows() to give up on the app for this read.
    if (code != axerror::success && code != axerror::noValue && code != axerror::attributeUnsupported) {
        failed = true;
        return std::nullopt;
    }
    const auto* role = code == axerror::success ? std::get_if<std::string>(&subrole) : nullptr;
    if (!role || (*role != "AXStandardWindow" && *role != "AXDialog")) return std::nullopt;

    auto rect = frame(window);
    // A frame that cannot be written in whole numbers cannot be named either: the app counts
    // as unreadable for this read, like one whose frame cannot be read.
    if (!rect || !nameable(*rect)) {
        failed = true;
        return std::nullopt;
    }

    // Title and minimized state may be missing: if either cannot be read, the window stays, with
    // an empty title or as not minimized.
    AXWindow record{app, window, *rect, "", false};
    AXValue title, minimized;
    if (ax.copyAttribute(window, "AXTitle", title) == axerror::success) {
        if (const auto* s = std::get_if<std::string>(&title)) record.title = *s;
    }
    if (ax.copyAttribute(window, "AXMinimized", minimized) == axerror::success) {
        if (const auto* b = std::get_if<bool>(&minimized)) record.minimized = *b;
    }
    return record;
}

// An empty list is an app that answered and has no window to list; none is an app that could not
// be read. read() depends on the difference: it drops on-screen windows in the first case and
// keeps them in the second.
std::optional<std::vector<WindowReader::AXWindow>> WindowReader::axWindows(std::int32_t pid) const {
    auto& ax = *services_.accessibility;
    const AXElement app = Accessibility::application(pid);
    ax.setMessagingTimeout(app, kMessagingTimeout);
    AXValue value;
    if (ax.copyAttribute(app, "AXWindows", value) != axerror::success) return std::nullopt;
    const auto* elements = std::get_if<std::vector<AXElement>>(&value);
    if (!elements) return std::nullopt;

    std::vector<AXWindow> windows;
    bool failed = false;
    // Every element is tried, even after one failed.
    for (const auto& element : *elements) {
        if (auto window = readAXWindow(element, app, failed)) windows.push_back(std::move(*window));
    }
    // All or nothing: with a partial list, read() would take the missing window for a non-standard
    // one and drop it.
    if (failed) return std::nullopt;
    return windows;
}

std::optional<std::vector<WindowReader::AXWindow>> WindowReader::cachedAXWindows(std::int32_t pid,
                                                                                 AXCache& cache) const {
    // Failures are cached as well, so an app that does not answer is asked once per read and not
    // once per window.
    if (auto it = cache.find(pid); it != cache.end()) return it->second;
    auto windows = axWindows(pid);
    cache.emplace(pid, windows);
    return windows;
}

WindowSnapshot WindowReader::read(const Input& input) const {
    WindowSnapshot snapshot;
    snapshot.displays = input.displays;
    snapshot.accessibilityTrusted = input.trusted;

    std::map<std::int32_t, App> apps;
    for (const auto& app : input.apps) apps.emplace(app.pid, app);
    AXCache cache;
    const auto& running = *services_.apps;
    auto runningBundleID = [&](std::int32_t pid) -> std::optional<std::string> {
        auto app = running.application(pid);
        return app ? app->bundleID : std::nullopt;
    };

    // The on-screen windows, front to back; the cheap tests first.
    for (const json& entry :
         entries(*services_.windows, WindowList::optionOnScreenOnly | WindowList::optionExcludeDesktopElements)) {
        auto layer = exactNumber<std::int64_t>(entry, WindowList::layer);
        if (!layer || *layer != 0) continue;
        auto pid = exactNumber<std::int32_t>(entry, WindowList::ownerPID);
        if (!pid || *pid == input.ownPID) continue;
        auto number = exactNumber<std::uint32_t>(entry, WindowList::number);
        if (!number) continue;
        auto rect = bounds(entry);
        if (!rect) continue;
        if (!(rect->width > kMinimumSide && rect->height > kMinimumSide)) continue;
        if (auto alpha = anyNumber(entry, WindowList::alpha); alpha && !(*alpha > kMinimumAlpha)) continue;

        std::optional<std::string> axTitle;
        // Trust adds a filter: a window that a readable app does not report as a standard window
        // or dialog is dropped. Without trust, or when the app cannot be read, the window stays
        // with only the list's title.
        if (input.trusted) {
            if (auto windows = cachedAXWindows(*pid, cache)) {
                const Rect wanted = integral(*rect);
                const AXWindow* match = nullptr;
                for (const auto& window : *windows) {
                    // A minimized window is passed over, since it may have the same frame as a
                    // visible one.
                    if (!window.minimized && integral(window.frame) == wanted) {
                        match = &window;
                        break;
                    }
                }
                // Not a standard window or dialog of a readable app.
                if (!match) continue;
                axTitle = match->title;
            }
        }

        WindowInfo info;
        info.ref = {*pid, *number};
        if (auto it = apps.find(*pid); it != apps.end()) {
            info.app = it->second.name;
            info.bundleID = it->second.bundleID ? it->second.bundleID : runningBundleID(*pid);
        } else {
            info.app = text(entry, WindowList::ownerName).value_or("?");
            info.bundleID = runningBundleID(*pid);
        }
        info.cgTitle = text(entry, WindowList::name);
        info.axTitle = std::move(axTitle);
        info.frame = *rect;
        info.displayID = displayID(*rect, input.displays);
        info.minimized = false;
        snapshot.windows.push_back(std::move(info));
    }
    if (!input.trusted) return snapshot;

    // Real numbers of windows that are not on screen, by process, for windowNumber() to match.
    // Size and alpha are not tested here, and an entry without the on-screen flag counts as off
    // screen.
    OffscreenMap offscreen;
    for (const json& entry : entries(*services_.windows, WindowList::optionExcludeDesktopElements)) {
        auto layer = exactNumber<std::int64_t>(entry, WindowList::layer);
        if (!layer || *layer != 0) continue;
        if (auto onscreen = entry.find(WindowList::isOnscreen);
            onscreen != entry.end() && onscreen->is_boolean() && onscreen->get<bool>()) {
            continue;
        }
        auto pid = exactNumber<std::int32_t>(entry, WindowList::ownerPID);
        auto number = exactNumber<std::uint32_t>(entry, WindowList::number);
        auto rect = bounds(entry);
        if (!pid || !number || !rect) continue;
        offscreen[*pid].emplace_back(*number, integral(*rect));
    }

    std::map<std::int32_t, std::vector<const WindowInfo*>> previous;
    for (const auto& window : input.previous) previous[window.ref.pid].push_back(&window);
    // An app that cannot be read this time keeps its windows from the last picture; otherwise one
    // slow answer would make them vanish and come back.
    auto carryOver = [&](std::int32_t pid, auto keep) {
        if (auto it = previous.find(pid); it != previous.end()) {
            for (const WindowInfo* window : it->second) {
                if (keep(*window)) snapshot.windows.push_back(*window);
            }
        }
    };
    // Shared by the hidden and the minimized pass, because both draw on the same numbers.
    std::set<std::uint32_t> used;
    auto recordFor = [&](const App& app, const AXWindow& window) {
        WindowInfo info;
        info.ref = {app.pid, windowNumber(app.pid, window, offscreen, used)};
        info.app = app.name;
        info.bundleID = app.bundleID;
        info.axTitle = window.title;
        info.frame = window.frame;
        info.displayID = displayID(window.frame, input.displays);
        return info;
    };

    // Hidden apps: absent from the on-screen list, present to Accessibility.
    for (const auto& app : input.apps) {
        if (!app.hidden || app.pid == input.ownPID) continue;
        if (auto windows = cachedAXWindows(app.pid, cache)) {
            for (const auto& window : *windows) {
                // Left to the minimized pass, which covers hidden apps too; taking it here would
                // list it twice in a full read.
                if (window.minimized) continue;
                WindowInfo info = recordFor(app, window);
                info.minimized = false;
                info.hidden = true;
                snapshot.windows.push_back(std::move(info));
            }
        } else {
            carryOver(app.pid, [](const WindowInfo& w) { return w.hidden == true; });
        }
    }

    if (input.minimized) {
        for (const auto& app : input.apps) {
            if (app.pid == input.ownPID) continue;
            if (auto windows = cachedAXWindows(app.pid, cache)) {
                for (const auto& window : *windows) {
                    if (!window.minimized) continue;
                    WindowInfo info = recordFor(app, window);
                    info.minimized = true;
                    snapshot.windows.push_back(std::move(info));
                }
            } else {
                carryOver(app.pid, [](const WindowInfo& w) { return w.minimized == true; });
            }
        }
    }
    return snapshot;
}

// Finds the live element for a listed window. The app is asked again, without the cache, as things
// may have changed since. The passes go from strict to loose: frame and title, frame alone (the
// title has changed), title alone (the window has moved). Each takes its first hit.
std::optional<WindowReader::AXWindow> WindowReader::axWindow(const WindowInfo& matching) const {
    auto windows = axWindows(matching.ref.pid);
    if (!windows) return std::nullopt;
    const bool minimized = matching.minimized.value_or(false);
    std::vector<const AXWindow*> kept;
    for (const auto& window : *windows) {
        // The minimized state has to agree in every pass, so that a Dock window is not confused
        // with an open one at the same frame.
        if (window.minimized == minimized) kept.push_back(&window);
    }
    const Rect wanted = integral(matching.frame);
    for (const AXWindow* window : kept) {
        if (integral(window->frame) == wanted && (!matching.axTitle || window->title == *matching.axTitle)) return *window;
    }
    for (const AXWindow* window : kept) {
        if (integral(window->frame) == wanted) return *window;
    }
    if (matching.axTitle) {
        for (const AXWindow* window : kept) {
            // An empty title would match any untitled window of the app.
            if (!window->title.empty() && window->title == *matching.axTitle) return *window;
        }
    }
    return std::nullopt;
}

void WindowReader::setFrame(const AXElement& window, const Rect& frame) const {
    auto& ax = *services_.accessibility;
    // The size is set twice: an app may limit it at the old place, for instance on a smaller
    // display, and accept it in full once the window has moved.
    ax.setAttribute(window, "AXSize", AXSize{frame.width, frame.height});
    ax.setAttribute(window, "AXPosition", AXPoint{frame.x, frame.y});
    ax.setAttribute(window, "AXSize", AXSize{frame.width, frame.height});
}

// Moves all items together on the calling thread and returns the number of steps drawn, which is 0
// with reduced motion.
int WindowReader::animate(const std::vector<AnimationItem>& items, bool reduceMotion, double duration) const {
    if (items.empty()) return 0;
    auto& ax = *services_.accessibility;
    auto& sleeper = *services_.sleeper;

    // Apps that animate their own window changes fight every step: switched off meanwhile.
    std::vector<AXElement> switchedOff;
    for (const auto& [window, target] : items) {
        if (std::find(switchedOff.begin(), switchedOff.end(), window.app) != switchedOff.end()) continue;
        AXValue enhanced;
        if (ax.copyAttribute(window.app, "AXEnhancedUserInterface", enhanced) == axerror::success &&
            std::holds_alternative<bool>(enhanced) && std::get<bool>(enhanced)) {
            ax.setAttribute(window.app, "AXEnhancedUserInterface", false);
            switchedOff.push_back(window.app);
        }
    }
    std::vector<Rect> starts;
    // Starts from where the window is now, as it may have moved since it was read; the recorded
    // frame is the fallback.
    for (const auto& [window, target] : items) starts.push_back(frame(window.window).value_or(window.frame));

    int steps = 0;
    if (!reduceMotion) {
        const TimePoint t0 = sleeper.now();
        TimePoint now = sleeper.now();
        // Progress follows the clock, not the step count: slow apps get fewer steps, not a longer
        // way to the target.
        double p = toSeconds(now - t0) / duration;
        while (p < 1) {
            const TimePoint stepStart = now;
            // Fast at first, slowing towards the end: p = 0.5 gives 1 - 0.125 = 0.875, so half way
            // in time a move from x 0 to 800 is already at 700.
            const double e = 1 - std::pow(1 - p, 3);
            for (std::size_t i = 0; i < items.size(); ++i) {
                const Rect& start = starts[i];
                const Rect& target = items[i].second;
                const AXElement& window = items[i].first.window;
                ax.setAttribute(window, "AXPosition",
                                AXPoint{start.x + (target.x - start.x) * e, start.y + (target.y - start.y) * e});
                if (start.width != target.width || start.height != target.height) {
                    ax.setAttribute(window, "AXSize",
                                    AXSize{start.width + (target.width - start.width) * e,
                                           start.height + (target.height - start.height) * e});
                }
            }
            ++steps;
            const double elapsed = toSeconds(sleeper.now() - stepStart);
            // A slow app would turn the animation into a crawl: jump to the end instead.
            if (steps == 1 && elapsed > kSlowFirstStep) break;
            const double rest = kStep - elapsed;
            if (rest > 0) sleeper.sleep(std::chrono::microseconds(static_cast<std::int64_t>(rest * 1e6)));
            now = sleeper.now();
            p = toSeconds(now - t0) / duration;
        }
    }
    // The loop ends without drawing p = 1 and may have been cut short or skipped, so the exact
    // target is set here in each case.
    for (const auto& [window, target] : items) setFrame(window.window, target);
    // Only after the last frame change, and only for the apps that had it on.
    for (const auto& app : switchedOff) ax.setAttribute(app, "AXEnhancedUserInterface", true);
    return steps;
}

WindowReader::Placed WindowReader::place(const WorkOrder& order) const {
    auto window = axWindow(order.window);
    if (!window) return {"no matching Accessibility window", 0};
    auto& ax = *services_.accessibility;
    if (order.placement == Placement::minimize) {
        ax.setAttribute(window->window, "AXMinimized", true);
        return {std::nullopt, 0};
    }
    // Raising orders the window within its app, and the last call brings the app itself forward;
    // it takes both to get in front of other apps.
    ax.performAction(window->window, "AXRaise");
    ax.setAttribute(window->window, "AXMain", true);
    ax.setAttribute(window->app, "AXFrontmost", true);
    // Comes out of the Dock straight into its target, without steps. If no target was given, it
    // keeps the frame it had.
    if (order.window.minimized == true) {
        ax.setAttribute(window->window, "AXMinimized", false);
        if (order.target) setFrame(window->window, *order.target);
        return {std::nullopt, 0};
    }
    if (!order.target) return {std::nullopt, 0};
    return {std::nullopt, animate({{*window, *order.target}}, order.reduceMotion, kAnimation)};
}

Rect WindowReader::fit(const Rect& saved, const std::vector<DisplayInfo>& displays) {
    // The probe is a point near the middle of the top edge. For {1500, 0, 800, 600} it is (1900,
    // 10), which a single display 1440 wide does not contain, so that frame is mapped; a frame
    // whose probe hits a display stays as it is.
    const double probeX = saved.x + saved.width * 0.5;
    const double probeY = saved.y + 10;
    for (const auto& display : displays) {
        const Rect& f = display.frame;
        if (probeX >= f.x && probeX < f.x + f.width && probeY >= f.y && probeY < f.y + f.height) return saved;
    }
    if (displays.empty()) return saved;
    auto main = std::find_if(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.isMain; });
    const Rect target = (main != displays.end() ? *main : displays.front()).visibleFrame;
    // Grows into the box around all visible frames: {0, 25, 1440, 800} and {1440, 0, 1920, 1080}
    // give {0, 0, 3360, 1080}. Right and bottom are kept apart, because width and height can only
    // be taken once x and y are final.
    Rect source = displays.front().visibleFrame;
    double right = source.x + source.width;
    double bottom = source.y + source.height;
    for (const auto& display : displays) {
        const Rect& v = display.visibleFrame;
        source.x = std::min(source.x, v.x);
        source.y = std::min(source.y, v.y);
        right = std::max(right, v.x + v.width);
        bottom = std::max(bottom, v.y + v.height);
    }
    source.width = right - source.x;
    source.height = bottom - source.y;
    return placement::mapFrame(saved, source, target);
}

void WindowReader::arrange(const std::vector<Match>& matches, const std::vector<DisplayInfo>& displays,
                           bool reduceMotion) const {
    auto& ax = *services_.accessibility;
    auto& sleeper = *services_.sleeper;
    std::vector<AXWindow> toMinimize;
    std::vector<AnimationItem> items;
    std::vector<AXWindow> toRestack;
    // Backwards, because the last window raised ends up in front, and that is to be entry 0. The
    // decrement in the condition gives 2, 1, 0 for three matches and no pass for none.
    for (std::size_t i = matches.size(); i-- > 0;) {
        const Match& match = matches[i];
        auto window = axWindow(match.window);
        if (!window) continue;
        const Rect fitted = fit(match.entry.frame, displays);
        if (match.entry.minimized) {
            // Minimized only after the animation, and kept out of the restacking, which would
            // bring it forward.
            toMinimize.push_back(*window);
            continue;
        }
        if (match.window.minimized == true) {
            ax.setAttribute(window->window, "AXMinimized", false);
            setFrame(window->window, fitted);
        } else {
            items.emplace_back(*window, fitted);
        }
        toRestack.push_back(*window);
    }

    animate(items, reduceMotion, kAnimation);
    for (const auto& window : toMinimize) ax.setAttribute(window.window, "AXMinimized", true);

    // The waits hold the window queue, and every other phone's window requests with it: past
    // the budget the remaining windows are raised without them.
    const TimePoint restackBegan = sleeper.now();
    for (std::size_t i = 0; i < toRestack.size(); ++i) {
        const AXWindow& window = toRestack[i];
        ax.performAction(window.window, "AXRaise");
        ax.setAttribute(window.window, "AXMain", true);
        ax.setAttribute(window.app, "AXFrontmost", true);
        // No wait is needed after the last window or between windows of the same app.
        if (i + 1 == toRestack.size() || toRestack[i + 1].app == window.app) continue;
        if (sleeper.now() - restackBegan >= seconds(kRestackBudget)) continue;
        // The next window belongs to another app: let this one come to the front first.
        const TimePoint began = sleeper.now();
        // Gives up after kFrontmostWait and goes on to the next window, so an app that does not
        // come forward holds the queue only that long. The pause after the loop follows in either
        // case.
        while (sleeper.now() - began < seconds(kFrontmostWait)) {
            AXValue front;
            if (ax.copyAttribute(window.app, "AXFrontmost", front) == axerror::success &&
                std::holds_alternative<bool>(front) && std::get<bool>(front)) {
                break;
            }
            sleeper.sleep(seconds(kFrontmostPoll));
        }
        sleeper.sleep(seconds(kAfterFrontmost));
    }
}

}  // namespace brevanto::mac
