#include "platform/linux/X11Windows.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "platform/linux/XdgAppCatalog.h"

namespace brevanto {

namespace {

// A client window closing between the list and its property reads gives BadWindow: normal.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

struct Client {
    Window id = 0;
    std::int32_t pid = 0;
    std::int64_t layer = 0;
    std::optional<double> alpha;
    std::optional<std::string> name;
    std::string wmClass;
    std::string wmInstance;
    std::optional<std::string> appID;
    std::string subrole;
    bool viewable = false;
    bool minimized = false;  // _NET_WM_STATE_HIDDEN
    Rect frame;              // root coordinates, decorations included
    std::int64_t extents[4] = {0, 0, 0, 0};  // left, right, top, bottom
};

}  // namespace

struct X11Windows::Impl {
    Display* display = nullptr;
    Window root = 0;
    std::string name;
    mutable std::mutex mutex;
    std::shared_ptr<const XdgAppCatalog> catalog;
    // Desktop-entry ids by the clues that found them: the entries are read once per app.
    mutable std::map<std::string, std::optional<std::string>> identified;

    Atom atom(const char* text) const { return XInternAtom(display, text, False); }

    std::vector<unsigned long> cardinals(Window window, Atom property, Atom type) const {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 32) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        if (data != nullptr) XFree(data);
        return values;
    }

    std::optional<std::string> text(Window window, Atom property, Atom type) const {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> value;
        if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 8) {
            value = std::string(reinterpret_cast<const char*>(data), count);
        }
        if (data != nullptr) XFree(data);
        return value;
    }

    bool hasWindowManager() const {
        auto check = cardinals(root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
        return !check.empty() && check[0] != 0;
    }

    bool supports(const char* what) const {
        const Atom wanted = atom(what);
        for (unsigned long supported : cardinals(root, atom("_NET_SUPPORTED"), XA_ATOM)) {
            if (supported == wanted) return true;
        }
        return false;
    }

    // The client windows, front to back.
    std::vector<Window> clientIDs() const {
        std::vector<Window> ids;
        for (unsigned long id : cardinals(root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) ids.push_back(id);
        if (ids.empty()) {
            for (unsigned long id : cardinals(root, atom("_NET_CLIENT_LIST"), XA_WINDOW)) ids.push_back(id);
        }
        if (ids.empty() && !hasWindowManager()) {
            // Without a window manager the top-level windows are the clients.
            Window rootReturn = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) != 0 && children != nullptr) {
                for (unsigned int i = 0; i < count; ++i) {
                    XClassHint hint{};
                    if (XGetClassHint(display, children[i], &hint) != 0) {
                        ids.push_back(children[i]);
                        if (hint.res_name) XFree(hint.res_name);
                        if (hint.res_class) XFree(hint.res_class);
                    }
                }
            }
            if (children != nullptr) XFree(children);
        }
        std::reverse(ids.begin(), ids.end());  // bottom to top as listed
        return ids;
    }

    std::optional<Client> client(Window id) const {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, id, &attributes) == 0) return std::nullopt;
        Client c;
        c.id = id;
        c.viewable = attributes.map_state == IsViewable;
        if (auto pid = cardinals(id, atom("_NET_WM_PID"), XA_CARDINAL); !pid.empty()) {
            c.pid = static_cast<std::int32_t>(pid[0]);
        }
        const Atom type = [&] {
            auto types = cardinals(id, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
            return types.empty() ? Atom(0) : Atom(types[0]);
        }();
        if (type == 0 || type == atom("_NET_WM_WINDOW_TYPE_NORMAL")) {
            c.subrole = "AXStandardWindow";
        } else if (type == atom("_NET_WM_WINDOW_TYPE_DIALOG")) {
            c.subrole = "AXDialog";
        } else {
            c.subrole = "AXFloatingWindow";
        }
        if (type == atom("_NET_WM_WINDOW_TYPE_DOCK") || type == atom("_NET_WM_WINDOW_TYPE_DESKTOP")) c.layer = 1;
        if (auto opacity = cardinals(id, atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL); !opacity.empty()) {
            c.alpha = static_cast<double>(opacity[0] & 0xFFFFFFFFul) / 4294967295.0;
        }
        c.name = text(id, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
        if (!c.name) c.name = text(id, XA_WM_NAME, XA_STRING);
        c.appID = text(id, atom("_GTK_APPLICATION_ID"), atom("UTF8_STRING"));
        XClassHint hint{};
        if (XGetClassHint(display, id, &hint) != 0) {
            if (hint.res_class) c.wmClass = hint.res_class;
            if (hint.res_name) c.wmInstance = hint.res_name;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        const Atom hidden = atom("_NET_WM_STATE_HIDDEN");
        for (unsigned long state : cardinals(id, atom("_NET_WM_STATE"), XA_ATOM)) c.minimized |= state == hidden;
        if (auto extents = cardinals(id, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL); extents.size() == 4) {
            for (int i = 0; i < 4; ++i) c.extents[i] = static_cast<std::int64_t>(extents[static_cast<std::size_t>(i)]);
        }
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, id, root, 0, 0, &x, &y, &child);
        c.frame = Rect{static_cast<double>(x - c.extents[0]), static_cast<double>(y - c.extents[2]),
                       static_cast<double>(attributes.width + c.extents[0] + c.extents[1]),
                       static_cast<double>(attributes.height + c.extents[2] + c.extents[3])};
        return c;
    }

    std::vector<Client> clients() const {
        std::vector<Client> list;
        for (Window id : clientIDs()) {
            if (auto c = client(id)) list.push_back(std::move(*c));
        }
        return list;
    }

    bool showingDesktop() const {
        auto value = cardinals(root, atom("_NET_SHOWING_DESKTOP"), XA_CARDINAL);
        return !value.empty() && value[0] != 0;
    }

    std::optional<Window> activeWindow() const {
        auto value = cardinals(root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
        if (value.empty() || value[0] == 0) return std::nullopt;
        return Window(value[0]);
    }

    struct Monitor {
        std::string name;
        Rect frame;  // root coordinates
    };

    // The monitors RandR reports, the primary one first; the whole root when there are none.
    std::vector<Monitor> monitors() const {
        std::vector<Monitor> list;
        int event = 0, error = 0, count = 0;
        if (XRRQueryExtension(display, &event, &error)) {
            if (XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count)) {
                for (int i = 0; i < count; ++i) {
                    const XRRMonitorInfo& m = info[i];
                    if (m.width <= 0 || m.height <= 0) continue;
                    Monitor monitor;
                    if (char* name = m.name != None ? XGetAtomName(display, m.name) : nullptr) {
                        monitor.name = name;
                        XFree(name);
                    }
                    monitor.frame = Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
                    if (m.primary) {
                        list.insert(list.begin(), std::move(monitor));
                    } else {
                        list.push_back(std::move(monitor));
                    }
                }
                XRRFreeMonitors(info);
            }
        }
        if (list.empty()) {
            const int screen = DefaultScreen(display);
            list.push_back({"X11 " + name, Rect{0, 0, double(DisplayWidth(display, screen)),
                                                  double(DisplayHeight(display, screen))}});
        }
        return list;
    }

    // Where the first screen's top-left lies in root coordinates: the origin of every frame.
    std::pair<double, double> origin() const {
        const Rect first = monitors().front().frame;
        return {first.x, first.y};
    }

    // The program name of a local process: its executable's file name, else its comm.
    static std::string executable(std::int32_t pid) {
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

    // The desktop-file id of the client's app; none without a catalog or a fitting entry.
    std::optional<std::string> identify(const Client& c) const {
        if (!catalog) return std::nullopt;
        WindowAppClues clues{c.appID, c.wmClass, c.wmInstance, executable(c.pid)};
        const std::string key =
            clues.applicationID.value_or("") + '\n' + clues.wmClass + '\n' + clues.wmInstance + '\n' + clues.executable;
        if (auto it = identified.find(key); it != identified.end()) return it->second;
        return identified.emplace(key, catalog->appIDFor(clues)).first->second;
    }

    std::vector<RunningApp> apps() const {
        const auto list = clients();
        const bool hidden = showingDesktop();
        std::optional<std::int32_t> activePID;
        if (auto active = activeWindow()) {
            for (const auto& c : list) {
                if (c.id == *active) activePID = c.pid;
            }
        }
        std::vector<RunningApp> apps;
        for (const auto& c : list) {
            if (c.pid <= 0) continue;
            if (std::any_of(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.pid == c.pid; })) continue;
            RunningApp app;
            app.pid = c.pid;
            app.bundleID = identify(c);
            if (!app.bundleID) {
                if (c.appID && !c.appID->empty()) {
                    app.bundleID = c.appID;
                } else if (!c.wmClass.empty()) {
                    app.bundleID = c.wmClass;
                }
            }
            if (!c.wmClass.empty()) app.name = c.wmClass;
            app.hidden = hidden;
            app.active = activePID == c.pid;
            apps.push_back(std::move(app));
        }
        return apps;
    }

    void clientMessage(Window window, const char* type, std::initializer_list<long> data) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(type);
        event.xclient.format = 32;
        int i = 0;
        for (long value : data) event.xclient.data.l[i++] = value;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(display, False);
    }

    void activateWindow(Window window) const {
        if (hasWindowManager()) {
            clientMessage(window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
        } else {
            XMapRaised(display, window);
            XSync(display, False);
        }
    }

    // Puts the frame's outer top-left at (x, y) and makes the frame that big: the window
    // manager takes the position of the frame and the size of the client.
    void moveResize(const Client& c, std::optional<AXPoint> position, std::optional<AXSize> size) const {
        const auto left = c.extents[0], right = c.extents[1], top = c.extents[2], bottom = c.extents[3];
        auto whole = [](double v) { return static_cast<long>(std::llround(v)); };
        if (hasWindowManager() && supports("_NET_MOVERESIZE_WINDOW")) {
            long flags = NorthWestGravity | (2L << 12);
            long x = 0, y = 0, w = 0, h = 0;
            if (position) {
                flags |= (1L << 8) | (1L << 9);
                x = whole(position->x);
                y = whole(position->y);
            }
            if (size) {
                flags |= (1L << 10) | (1L << 11);
                w = std::max(1L, whole(size->width) - static_cast<long>(left + right));
                h = std::max(1L, whole(size->height) - static_cast<long>(top + bottom));
            }
            clientMessage(c.id, "_NET_MOVERESIZE_WINDOW", {flags, x, y, w, h});
            return;
        }
        if (position) XMoveWindow(display, c.id, static_cast<int>(whole(position->x)), static_cast<int>(whole(position->y)));
        if (size) {
            XResizeWindow(display, c.id, static_cast<unsigned>(std::max(1L, whole(size->width))),
                          static_cast<unsigned>(std::max(1L, whole(size->height))));
        }
        XSync(display, False);
    }

    // A window without a pid belongs to no app: it is listed, but no element reaches it.
    std::optional<Client> windowElement(const AXElement& element) const {
        if (element.isApplication() || element.pid <= 0) return std::nullopt;
        auto c = client(static_cast<Window>(element.node));
        if (!c || c->pid != element.pid) return std::nullopt;
        return c;
    }
};

namespace {

std::mutex& lostHandlerLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::function<void(const std::string&)>& lostHandler() {
    static auto* handler = new std::function<void(const std::string&)>;
    return *handler;
}

// Xlib's own way out ends the process; the helper's handler decides instead.
void displayLost(Display* display, void*) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(lostHandlerLock());
        handler = lostHandler();
    }
    if (handler) handler(DisplayString(display));
}

}  // namespace

void X11Windows::onDisplayLost(std::function<void(const std::string& display)> handler) {
    std::lock_guard lock(lostHandlerLock());
    lostHandler() = std::move(handler);
}

std::shared_ptr<X11Windows> X11Windows::open(const char* displayName) {
    static std::once_flag handler;
    std::call_once(handler, [] { XSetErrorHandler(ignoreErrors); });
    Display* display = XOpenDisplay(displayName);
    if (display == nullptr) return nullptr;
    XSetIOErrorExitHandler(display, displayLost, nullptr);
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->root = DefaultRootWindow(display);
    impl->name = DisplayString(display);
    return std::shared_ptr<X11Windows>(new X11Windows(std::move(impl)));
}

X11Windows::X11Windows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Windows::~X11Windows() {
    if (impl_ && impl_->display != nullptr) XCloseDisplay(impl_->display);
}

void X11Windows::identifyAppsWith(std::shared_ptr<const XdgAppCatalog> catalog) {
    std::lock_guard lock(impl_->mutex);
    impl_->catalog = std::move(catalog);
    impl_->identified.clear();
}

std::string X11Windows::describe() const {
    std::lock_guard lock(impl_->mutex);
    return "X11 " + impl_->name + " windows" + (impl_->hasWindowManager() ? "" : " without a window manager");
}

nlohmann::json X11Windows::copyWindowInfo(std::uint32_t options, std::uint32_t) const {
    std::lock_guard lock(impl_->mutex);
    nlohmann::json list = nlohmann::json::array();
    const auto [originX, originY] = impl_->origin();
    for (const auto& c : impl_->clients()) {
        const bool onScreen = c.viewable && !c.minimized;
        if ((options & optionOnScreenOnly) != 0 && !onScreen) continue;
        nlohmann::json entry = {
            {layer, c.layer},
            {ownerPID, c.pid},
            {number, static_cast<std::uint32_t>(c.id)},
            {bounds,
             {{"X", c.frame.x - originX}, {"Y", c.frame.y - originY}, {"Width", c.frame.width}, {"Height", c.frame.height}}},
            {isOnscreen, onScreen},
        };
        if (c.alpha) entry[alpha] = *c.alpha;
        if (c.name) entry[name] = *c.name;
        if (!c.wmClass.empty()) entry[ownerName] = c.wmClass;
        list.push_back(std::move(entry));
    }
    return list;
}

Screens X11Windows::screens() const {
    std::lock_guard lock(impl_->mutex);
    const auto monitors = impl_->monitors();
    std::optional<Rect> workArea;
    auto area = impl_->cardinals(impl_->root, impl_->atom("_NET_WORKAREA"), XA_CARDINAL);
    auto current = impl_->cardinals(impl_->root, impl_->atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
    const std::size_t desktop = current.empty() ? 0 : current[0];
    if (area.size() >= 4 * (desktop + 1)) {
        const auto* a = &area[4 * desktop];
        workArea = Rect{static_cast<double>(a[0]), static_cast<double>(a[1]), static_cast<double>(a[2]),
                        static_cast<double>(a[3])};
    }
    // The screen system's space: origin at the first screen's bottom left, y up.
    const Rect first = monitors.front().frame;
    auto flipped = [&](const Rect& r) { return Rect{r.x - first.x, (first.y + first.height) - (r.y + r.height), r.width, r.height}; };
    // The main screen holds the active window's centre.
    std::optional<Point> activeCentre;
    if (auto active = impl_->activeWindow()) {
        if (auto c = impl_->client(*active)) activeCentre = Point{c->frame.x + c->frame.width / 2, c->frame.y + c->frame.height / 2};
    }
    Screens screens{{}, 0};
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Rect& frame = monitors[i].frame;
        // The work area spans every monitor: each screen's visible part is its share of it.
        Rect visible = frame;
        if (workArea) {
            const double left = std::max(frame.x, workArea->x), top = std::max(frame.y, workArea->y);
            const double right = std::min(frame.x + frame.width, workArea->x + workArea->width);
            const double bottom = std::min(frame.y + frame.height, workArea->y + workArea->height);
            if (right > left && bottom > top) visible = Rect{left, top, right - left, bottom - top};
        }
        screens.list.push_back(Screen{static_cast<std::int64_t>(i + 1), monitors[i].name, flipped(frame), flipped(visible)});
        if (activeCentre && frame.contains(*activeCentre)) screens.main = i;
    }
    return screens;
}

std::vector<RunningApp> X11Windows::runningApplications() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->apps();
}

std::optional<RunningApp> X11Windows::application(std::int32_t pid) const {
    for (auto& app : runningApplications()) {
        if (app.pid == pid) return app;
    }
    return std::nullopt;
}

std::vector<RunningApp> X11Windows::applications(const std::string& bundleID) const {
    std::vector<RunningApp> list;
    for (auto& app : runningApplications()) {
        if (app.bundleID == bundleID) list.push_back(std::move(app));
    }
    return list;
}

std::optional<RunningApp> X11Windows::frontmostApplication() const {
    for (auto& app : runningApplications()) {
        if (app.active) return app;
    }
    return std::nullopt;
}

bool X11Windows::hide(std::int32_t pid) { return showDesktop(pid, true); }

bool X11Windows::unhide(std::int32_t pid) { return showDesktop(pid, false); }

bool X11Windows::showDesktop(std::int32_t pid, bool show) {
    std::lock_guard lock(impl_->mutex);
    const auto apps = impl_->apps();
    if (std::none_of(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.pid == pid; })) return false;
    if (!impl_->hasWindowManager() || !impl_->supports("_NET_SHOWING_DESKTOP")) return false;
    impl_->clientMessage(impl_->root, "_NET_SHOWING_DESKTOP", {show ? 1L : 0L});
    return true;
}

bool X11Windows::activate(std::int32_t pid) {
    if (pid <= 0) return false;
    std::lock_guard lock(impl_->mutex);
    for (const auto& c : impl_->clients()) {
        if (c.pid == pid) {
            impl_->activateWindow(c.id);
            return true;
        }
    }
    return false;
}

bool X11Windows::terminate(std::int32_t) { return false; }

Subscription X11Windows::observe(const std::string&, Observer) { return Subscription(); }

int X11Windows::setMessagingTimeout(const AXElement&, double) { return axerror::success; }

int X11Windows::copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) {
    std::lock_guard lock(impl_->mutex);
    if (element.isApplication()) {
        if (element.pid <= 0) return axerror::cannotComplete;  // windows without a pid have no app
        std::vector<AXElement> windows;
        bool front = false;
        const auto active = impl_->activeWindow();
        for (const auto& c : impl_->clients()) {
            if (c.pid != element.pid) continue;
            windows.push_back(AXElement{c.pid, static_cast<std::uint64_t>(c.id)});
            front |= active == c.id;
        }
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
    auto c = impl_->windowElement(element);
    if (!c) return axerror::invalidUIElement;
    if (attribute == "AXRole") {
        value = std::string("AXWindow");
    } else if (attribute == "AXSubrole") {
        value = c->subrole;
    } else if (attribute == "AXTitle") {
        value = c->name.value_or("");
    } else if (attribute == "AXPosition") {
        const auto [originX, originY] = impl_->origin();
        value = AXPoint{c->frame.x - originX, c->frame.y - originY};
    } else if (attribute == "AXSize") {
        value = AXSize{c->frame.width, c->frame.height};
    } else if (attribute == "AXMinimized") {
        value = c->minimized;
    } else {
        return axerror::attributeUnsupported;
    }
    return axerror::success;
}

int X11Windows::setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) {
    if (element.isApplication()) {
        const auto* on = std::get_if<bool>(&value);
        if (attribute != "AXFrontmost" || !on) return axerror::attributeUnsupported;
        if (!*on) return axerror::success;
        return activate(element.pid) ? axerror::success : axerror::cannotComplete;
    }
    std::lock_guard lock(impl_->mutex);
    auto c = impl_->windowElement(element);
    if (!c) return axerror::invalidUIElement;
    if (attribute == "AXPosition") {
        const auto* point = std::get_if<AXPoint>(&value);
        if (!point) return axerror::illegalArgument;
        const auto [originX, originY] = impl_->origin();
        impl_->moveResize(*c, AXPoint{point->x + originX, point->y + originY}, std::nullopt);
    } else if (attribute == "AXSize") {
        const auto* size = std::get_if<AXSize>(&value);
        if (!size) return axerror::illegalArgument;
        impl_->moveResize(*c, std::nullopt, *size);
    } else if (attribute == "AXMinimized") {
        const auto* on = std::get_if<bool>(&value);
        if (!on) return axerror::illegalArgument;
        if (*on) {
            if (!impl_->hasWindowManager()) return axerror::cannotComplete;
            XIconifyWindow(impl_->display, c->id, DefaultScreen(impl_->display));
            XSync(impl_->display, False);
        } else {
            impl_->activateWindow(c->id);
        }
    } else if (attribute == "AXMain") {
        // Activating the window (raise, frontmost) already makes it the main one.
    } else {
        return axerror::attributeUnsupported;
    }
    return axerror::success;
}

int X11Windows::performAction(const AXElement& element, const std::string& action) {
    std::lock_guard lock(impl_->mutex);
    auto c = impl_->windowElement(element);
    if (!c) return axerror::invalidUIElement;
    if (action != "AXRaise") return axerror::actionUnsupported;
    impl_->activateWindow(c->id);
    return axerror::success;
}

}  // namespace brevanto
