/*
 * Keeps a copy of the X server's windows, monitors and work areas and answers the window control
 * from it. Events, read by a watcher thread or at the start of a question, merely mark parts as
 * stale; update() then reads those again, in an order where later steps use earlier results. The
 * methods that touch this state hold impl_->mutex, which the watcher takes as well. Changes go out
 * as messages to the window manager, or straight to the server without one, and reach the copy
 * through the events they cause.
 */
#include "platform/linux/X11Windows.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xinerama.h>

#include "platform/linux/WindowTable.h"
#include "platform/linux/XdgAppCatalog.h"

namespace brevanto {

namespace {

// ICCCM and EWMH numbers that no xcb header carries.
constexpr std::uint32_t kIconicState = 3;
// The source number by which EWMH marks a request as the user's direct wish, not the application's
// own. activateWindow sends it as it is, moveResize shifts it into its flags.
constexpr std::uint32_t kSourcePager = 2;
constexpr std::size_t kGtkWorkAreaDesktops = 16;

// Owns one reply. xcb allocates replies with malloc, so they go back through free, and copying is
// forbidden because two owners would free the same block. Null is allowed and tests as false.
template <class Reply>
struct Freed {
    Reply* reply = nullptr;
    explicit Freed(Reply* r) : reply(r) {}
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    ~Freed() { std::free(reply); }
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// The reply of `cookie`, errors dropped: a window that closed meanwhile answers nothing.
template <class Reply, class Cookie, class Fetch>
Freed<Reply> replyOf(xcb_connection_t* c, Cookie cookie, Fetch fetch) {
    // xcb hands an error over as a block to free too. free accepts null, so the good case needs no
    // test.
    xcb_generic_error_t* error = nullptr;
    Reply* reply = fetch(c, cookie, &error);
    std::free(error);
    return Freed<Reply>(reply);
}

std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    auto reply = replyOf<xcb_get_property_reply_t>(c, cookie, xcb_get_property_reply);
    std::vector<std::uint32_t> values;
    // A property that is not set comes back with format 0, so it gives an empty list, just as a
    // window that has closed does.
    if (!reply || reply->format != 32) return values;
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
    // The length is in bytes, four to a value. The values are copied, because the reply is freed
    // on return.
    const int length = xcb_get_property_value_length(reply.reply) / 4;
    if (data != nullptr && length > 0) values.assign(data, data + length);
    return values;
}

std::optional<std::string> text(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    auto reply = replyOf<xcb_get_property_reply_t>(c, cookie, xcb_get_property_reply);
    // No property gives none, but a set and empty one gives an empty text. readList relies on this
    // difference when it looks for windows with a class.
    if (!reply || reply->format != 8) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.reply));
    const int length = xcb_get_property_value_length(reply.reply);
    if (data == nullptr || length < 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// Tells the handler set with onDisplayLost(), once per connection.
static void reportDisplayLost(const std::string& display);

// The connection and everything known through it. Apart from the watcher's loop nothing in here
// locks, so callers must hold mutex, except in open(), where no second thread exists yet.
struct X11Windows::Impl {
    struct Head {
        std::string name;
        Rect frame;
        bool primary = false;
    };

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    int screenWidth = 0, screenHeight = 0;
    std::string name;
    mutable std::mutex mutex;

    struct Atoms {
        xcb_atom_t clientList, clientListStacking, activeWindow, showingDesktop, workArea, currentDesktop, supported,
            supportingCheck, pid, windowType, typeNormal, typeDialog, typeDock, typeDesktop, opacity, wmName,
            utf8String, applicationID, state, stateHidden, frameExtents, moveResize, changeState, strutPartial, strut;
        xcb_atom_t gtkWorkAreas[kGtkWorkAreaDesktops];
    } atoms{};
    bool hasResources = false;
    bool hasXinerama = false;
    bool hasRandr = false;
    std::uint8_t randrEvents = 0;

    // The table and what the events said went stale since it was read.
    WindowTable table;
    // The atoms that the window manager lists in _NET_SUPPORTED, as of the last readRoot().
    std::set<xcb_atom_t> supported;
    // The current desktop's number, which picks its share of the work areas below.
    std::uint32_t desktop = 0;
    std::optional<Rect> workArea;
    std::vector<Rect> gtkWorkAreas;
    // All of these start as true, so the first update() reads everything.
    bool rootStale = true;
    bool listStale = true;
    bool monitorsStale = true;
    bool workAreasStale = true;
    std::vector<Head> headList;
    std::set<std::uint32_t> stale;          // read again in full
    std::set<std::uint32_t> staleGeometry;  // moved or resized
    // Each client window by its id, without any order. update() copies these into table.windows in
    // the sequence that order gives.
    std::map<std::uint32_t, DesktopWindow> known;
    std::vector<std::uint32_t> order;  // front to back
    // Counts waits for the server, not requests: a batch whose replies are read together adds one.
    std::uint64_t roundTrips = 0;
    bool broken = false;

    // A lost connection stays lost: broken is not reset, and update() and drain() do nothing from
    // then on. The handler can run while mutex is held, so it must not call a method of this
    // object that locks it.
    void markBroken() {
        if (broken) return;
        broken = true;
        reportDisplayLost(name);
    }

    // Apps hidden here: their windows minimised for it, to be restored when they come back.
    // Settled once the window manager has taken every one of them away.
    struct Hidden {
        // The ids that hide() itself minimised. Windows that were minimised before are not among
        // them, and unhide() leaves those alone.
        std::vector<std::uint32_t> windows;
        bool settled = false;
    };
    // By process id; an entry lasts until unhide(), activate() or a window brought back by other
    // means ends the hiding.
    std::map<std::int32_t, Hidden> hiddenApps;

    // Desktop-entry ids by the clues that found them: the entries are read once per app.
    AppIdentifier identify;

    // The apps as last worked out; again whenever the table or the hiding changes.
    std::vector<RunningApp> appList;
    bool appsStale = true;

    std::thread watcher;
    int wake = -1;

    // The order matters: the watcher uses the connection and the wake descriptor, so it must be
    // stopped and joined before either is closed.
    ~Impl() {
        if (wake >= 0) {
            const std::uint64_t one = 1;
            // An eventfd takes its count as exactly eight bytes. The write makes the watcher's
            // poll return at once.
            [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
        }
        if (watcher.joinable()) watcher.join();
        if (wake >= 0) ::close(wake);
        if (c != nullptr) xcb_disconnect(c);
    }

    bool intern(std::initializer_list<std::pair<xcb_atom_t*, const char*>> wanted) {
        std::vector<xcb_intern_atom_cookie_t> cookies;
        // All names are sent before the first answer is awaited, so the batch costs one wait
        // instead of one per name.
        for (const auto& [target, text] : wanted) {
            cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(text)), text));
        }
        ++roundTrips;
        std::size_t i = 0;
        bool all = true;
        for (const auto& [target, text] : wanted) {
            // The second pass runs in the same order as the first, which is what matches a cookie
            // to its target. A missing reply stores no atom and makes the result false.
            auto reply = replyOf<xcb_intern_atom_reply_t>(c, cookies[i++], xcb_intern_atom_reply);
            *target = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            all &= bool(reply);
        }
        return all;
    }

    std::optional<xcb_query_extension_reply_t> extension(const char* extensionName) {
        auto reply = replyOf<xcb_query_extension_reply_t>(
            c, xcb_query_extension(c, static_cast<std::uint16_t>(std::strlen(extensionName)), extensionName),
            xcb_query_extension_reply);
        if (!reply || !reply->present) return std::nullopt;
        // A copy, as the reply itself is freed on return.
        return *reply.reply;
    }

    // Looks up the atoms, finds the extensions and asks for the root window's events. False means
    // that one of the first group of atoms got no answer or that the connection failed; a missing
    // extension is no failure.
    bool setUp() {
        Atoms& a = atoms;
        if (!intern({{&a.clientList, "_NET_CLIENT_LIST"},
                     {&a.clientListStacking, "_NET_CLIENT_LIST_STACKING"},
                     {&a.activeWindow, "_NET_ACTIVE_WINDOW"},
                     {&a.showingDesktop, "_NET_SHOWING_DESKTOP"},
                     {&a.workArea, "_NET_WORKAREA"},
                     {&a.currentDesktop, "_NET_CURRENT_DESKTOP"},
                     {&a.supported, "_NET_SUPPORTED"},
                     {&a.supportingCheck, "_NET_SUPPORTING_WM_CHECK"},
                     {&a.pid, "_NET_WM_PID"},
                     {&a.windowType, "_NET_WM_WINDOW_TYPE"},
                     {&a.typeNormal, "_NET_WM_WINDOW_TYPE_NORMAL"},
                     {&a.typeDialog, "_NET_WM_WINDOW_TYPE_DIALOG"},
                     {&a.typeDock, "_NET_WM_WINDOW_TYPE_DOCK"},
                     {&a.typeDesktop, "_NET_WM_WINDOW_TYPE_DESKTOP"},
                     {&a.opacity, "_NET_WM_WINDOW_OPACITY"},
                     {&a.wmName, "_NET_WM_NAME"},
                     {&a.utf8String, "UTF8_STRING"},
                     {&a.applicationID, "_GTK_APPLICATION_ID"},
                     {&a.state, "_NET_WM_STATE"},
                     {&a.stateHidden, "_NET_WM_STATE_HIDDEN"},
                     {&a.frameExtents, "_NET_FRAME_EXTENTS"},
                     {&a.moveResize, "_NET_MOVERESIZE_WINDOW"},
                     {&a.changeState, "WM_CHANGE_STATE"},
                     {&a.strutPartial, "_NET_WM_STRUT_PARTIAL"},
                     {&a.strut, "_NET_WM_STRUT"}})) {
            return false;
        }
        std::vector<std::string> names;
        // The names run from "_GTK_WORKAREAS_D0" to "_GTK_WORKAREAS_D15", one per desktop. A later
        // desktop has no such area here and makes do with the other sources.
        for (std::size_t i = 0; i < kGtkWorkAreaDesktops; ++i) names.push_back("_GTK_WORKAREAS_D" + std::to_string(i));
        std::vector<xcb_intern_atom_cookie_t> cookies;
        for (const auto& n : names) cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(n.size()), n.c_str()));
        ++roundTrips;
        for (std::size_t i = 0; i < kGtkWorkAreaDesktops; ++i) {
            auto reply = replyOf<xcb_intern_atom_reply_t>(c, cookies[i], xcb_intern_atom_reply);
            // A failed lookup is tolerated here, because these areas merely refine the others.
            atoms.gtkWorkAreas[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        }

        hasResources = extension("X-Resource").has_value();
        hasXinerama = extension("XINERAMA").has_value();
        if (auto randr = extension("RANDR")) {
            auto version = replyOf<xcb_randr_query_version_reply_t>(c, xcb_randr_query_version(c, 1, 5),
                                                                    xcb_randr_query_version_reply);
            // The monitor list came with RandR 1.5. A server answering 1.4 is treated as having no
            // RandR, while 1.5 and 2.0 pass.
            if (version && (version->major_version > 1 || version->minor_version >= 5)) {
                hasRandr = true;
                // The server assigns extension events their numbers, so the base is kept for
                // handle().
                randrEvents = randr->first_event;
                xcb_randr_select_input(c, root,
                                       XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                           XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
            }
        }
        // Property changes tell of the active window, the lists and the work areas; substructure
        // events tell of top-level windows created, restacked or destroyed. Both are asked for
        // before the first read, so a change during that read still leaves a mark.
        const std::uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &rootEvents);
        xcb_flush(c);
        return xcb_connection_has_error(c) == 0;
    }

    // ---- events ----------------------------------------------------------------------------

    bool rootAtom(xcb_atom_t atom) const {
        const Atoms& a = atoms;
        // The two client lists are not here: handle() marks the window list for them, which spares
        // reading the other root properties.
        for (xcb_atom_t tracked : {a.activeWindow, a.showingDesktop, a.workArea, a.currentDesktop, a.supported,
                                   a.supportingCheck}) {
            if (atom == tracked) return true;
        }
        return std::find(std::begin(a.gtkWorkAreas), std::end(a.gtkWorkAreas), atom) != std::end(a.gtkWorkAreas);
    }

    // Sends no request and waits for nothing, it just sets marks. That lets the watcher call it
    // for long stretches in which nobody asks a question.
    void handle(const xcb_generic_event_t* event) {
        // The top bit says that another client sent the event. Without it such events are treated
        // like the server's own.
        const std::uint8_t type = event->response_type & 0x7F;
        switch (type) {
            case XCB_PROPERTY_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (e->window == root) {
                    if (e->atom == atoms.clientList || e->atom == atoms.clientListStacking) listStale = true;
                    if (rootAtom(e->atom)) rootStale = true;
                    // A window manager that comes or goes changes where readList() takes its
                    // windows from.
                    if (e->atom == atoms.supportingCheck) listStale = true;
                } else if (known.count(e->window)) {
                    // Whichever property changed, the window is read again in full. Events for
                    // windows not in known are passed over.
                    stale.insert(e->window);
                }
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
                // A move or resize needs three requests per window, far fewer than a full read.
                if (known.count(e->window)) staleGeometry.insert(e->window);
                // Without a window manager the stacking order is that of the root's children, and
                // this event is the sign that it changed.
                if (!table.managed && e->event == root) listStale = true;  // restacked
                break;
            }
            case XCB_MAP_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
                // Mapping changes whether the window is viewable, which is part of the full read.
                if (known.count(e->window)) stale.insert(e->window);
                if (!table.managed) listStale = true;
                break;
            }
            case XCB_UNMAP_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
                if (known.count(e->window)) stale.insert(e->window);
                break;
            }
            case XCB_REPARENT_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
                // A window manager wraps a window in its frame by giving it a new parent, which
                // changes its place and its decorations.
                if (known.count(e->window)) staleGeometry.insert(e->window);
                if (!table.managed) listStale = true;
                break;
            }
            case XCB_DESTROY_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
                // Forgotten at once: the server gives a later client's window the same id, and
                // that one must be watched and read as new.
                if (auto it = known.find(e->window); it != known.end()) {
                    // The space a closed panel kept is free again, so the monitors' work areas
                    // must be worked out anew.
                    if (!it->second.strut.empty()) workAreasStale = true;
                    stale.erase(e->window);
                    staleGeometry.erase(e->window);
                    known.erase(it);
                    listStale = true;
                }
                break;
            }
            case XCB_CREATE_NOTIFY:
                if (!table.managed) listStale = true;
                break;
            default:
                // These numbers are known only at run time, so they cannot be case labels. RandR
                // uses two: the screen change at the base and its other notices one above.
                if (hasRandr && (type == randrEvents || type == randrEvents + 1)) monitorsStale = true;
                break;
        }
    }

    void drain() {
        if (broken) return;
        // Polling does not block. It gives null both when the queue is empty and when the
        // connection broke, hence the separate test after the loop.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            handle(event);
            std::free(event);
        }
        if (xcb_connection_has_error(c) != 0) markBroken();
    }

    // Events arrive on the connection while nobody asks: read them as they come, so that they
    // never pile up in memory, and only mark what they make stale.
    void startWatching() {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Without the descriptor the thread could not be stopped, so none is started. Events are
        // then read whenever update() runs.
        if (wake < 0) return;
        const int fd = xcb_get_file_descriptor(c);
        watcher = std::thread([this, fd] {
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
                // A signal can interrupt the wait; it is simply started again.
                if (::poll(fds, 2, -1) < 0) continue;
                // Looked at before the lock is taken: the destructor is waiting for this thread
                // and wants no more work done.
                if (fds[1].revents != 0) return;
                std::lock_guard lock(mutex);
                // A question may have emptied the queue between the wait and the lock; this finds
                // nothing then.
                drain();
                // On a closed connection poll would return at once each time and the loop would
                // spin.
                if (broken || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
            }
        });
    }

    // ---- reading ---------------------------------------------------------------------------

    xcb_get_property_cookie_t property(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type, std::uint32_t longs) {
        // The length counts units of four bytes, for texts as well: 4096 allows 16384 bytes, and
        // what lies beyond is cut off. The first 0 keeps the property in place after reading.
        return xcb_get_property(c, 0, window, atom, type, 0, longs);
    }

    void readRoot() {
        // All 22 requests, six plus one for each of the 16 desktop atoms, are sent before the
        // first reply is read.
        auto supportedCookie = property(root, atoms.supported, XCB_ATOM_ATOM, 4096);
        auto checkCookie = property(root, atoms.supportingCheck, XCB_ATOM_WINDOW, 1);
        auto activeCookie = property(root, atoms.activeWindow, XCB_ATOM_WINDOW, 1);
        auto showingCookie = property(root, atoms.showingDesktop, XCB_ATOM_CARDINAL, 1);
        auto areaCookie = property(root, atoms.workArea, XCB_ATOM_CARDINAL, 4096);
        auto desktopCookie = property(root, atoms.currentDesktop, XCB_ATOM_CARDINAL, 1);
        std::vector<xcb_get_property_cookie_t> gtkCookies;
        for (xcb_atom_t atom : atoms.gtkWorkAreas) gtkCookies.push_back(property(root, atom, XCB_ATOM_CARDINAL, 4096));
        ++roundTrips;
        const auto list = cardinals(c, supportedCookie);
        supported = std::set<xcb_atom_t>(list.begin(), list.end());
        const auto check = cardinals(c, checkCookie);
        const bool managed = !check.empty() && check[0] != 0;
        // The window list has a different source with and without a window manager. update() looks
        // at this mark after readRoot(), so the list is read in the same pass.
        if (managed != table.managed) listStale = true;
        table.managed = managed;
        const auto active = cardinals(c, activeCookie);
        // Window 0 means that none is active.
        table.active = active.empty() || active[0] == 0 ? std::nullopt : std::optional<std::uint32_t>(active[0]);
        const auto showing = cardinals(c, showingCookie);
        table.showingDesktop = !showing.empty() && showing[0] != 0;
        const auto area = cardinals(c, areaCookie);
        const auto current = cardinals(c, desktopCookie);
        desktop = current.empty() ? 0 : current[0];
        workArea.reset();
        // The property holds four numbers per desktop. Desktop 2 needs at least 12 of them and
        // starts at index 8; a shorter list leaves the work area unset.
        if (area.size() >= 4 * (std::size_t(desktop) + 1)) {
            const auto* r = &area[4 * std::size_t(desktop)];
            workArea = Rect{double(r[0]), double(r[1]), double(r[2]), double(r[3])};
        }
        gtkWorkAreas.clear();
        for (std::size_t i = 0; i < gtkCookies.size(); ++i) {
            // The reply is fetched before the desktop is compared, because xcb would keep an
            // unclaimed one in memory.
            const auto rects = cardinals(c, gtkCookies[i]);
            if (i != desktop) continue;
            for (std::size_t j = 0; j + 3 < rects.size(); j += 4) {
                // The position can be negative but arrives unsigned: 0xFFFFFFFF becomes -1. The
                // sizes need no such step.
                gtkWorkAreas.push_back(Rect{double(std::int32_t(rects[j])), double(std::int32_t(rects[j + 1])),
                                            double(rects[j + 2]), double(rects[j + 3])});
            }
        }
        workAreasStale = true;
        // The active window and the shown desktop decide which apps count as active or hidden.
        appsStale = true;
    }

    // RandR's monitors with their names; Xinerama's heads when Xinerama lays out more of them
    // (nested servers lay out their screens only there; RandR's own Xinerama repeats its
    // monitors); the whole root when neither names any.
    std::vector<Head> heads() {
        std::optional<xcb_xinerama_is_active_cookie_t> activeCookie;
        std::optional<xcb_xinerama_query_screens_cookie_t> screensCookie;
        std::optional<xcb_randr_get_monitors_cookie_t> monitorsCookie;
        if (hasXinerama) {
            activeCookie = xcb_xinerama_is_active(c);
            screensCookie = xcb_xinerama_query_screens(c);
        }
        // The last argument asks for active monitors only.
        if (hasRandr) monitorsCookie = xcb_randr_get_monitors(c, root, 1);
        ++roundTrips;
        std::vector<Head> xinerama;
        if (activeCookie) {
            auto active = replyOf<xcb_xinerama_is_active_reply_t>(c, *activeCookie, xcb_xinerama_is_active_reply);
            auto screens = replyOf<xcb_xinerama_query_screens_reply_t>(c, *screensCookie, xcb_xinerama_query_screens_reply);
            if (active && active->state != 0 && screens) {
                const auto* info = xcb_xinerama_query_screens_screen_info(screens.reply);
                const int count = xcb_xinerama_query_screens_screen_info_length(screens.reply);
                for (int i = 0; info != nullptr && i < count; ++i) {
                    // Heads without a size are skipped before they are numbered, so "Monitor 1",
                    // "Monitor 2" have no gaps.
                    if (info[i].width == 0 || info[i].height == 0) continue;
                    xinerama.push_back({"Monitor " + std::to_string(xinerama.size() + 1),
                                        Rect{double(info[i].x_org), double(info[i].y_org), double(info[i].width),
                                             double(info[i].height)},
                                        xinerama.empty()});
                }
            }
        }
        std::vector<Head> randr;
        if (monitorsCookie) {
            auto monitors = replyOf<xcb_randr_get_monitors_reply_t>(c, *monitorsCookie, xcb_randr_get_monitors_reply);
            if (monitors) {
                // RandR gives a monitor's name as an atom. The texts are asked for in a second
                // batch, and a name that gets no answer stays empty.
                std::vector<std::pair<Head, xcb_get_atom_name_cookie_t>> named;
                for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.reply); it.rem > 0;
                     xcb_randr_monitor_info_next(&it)) {
                    const xcb_randr_monitor_info_t* m = it.data;
                    if (m->width == 0 || m->height == 0) continue;
                    named.push_back({Head{{}, Rect{double(m->x), double(m->y), double(m->width), double(m->height)},
                                          m->primary != 0},
                                     xcb_get_atom_name(c, m->name)});
                }
                if (!named.empty()) ++roundTrips;
                for (auto& [head, cookie] : named) {
                    if (auto reply = replyOf<xcb_get_atom_name_reply_t>(c, cookie, xcb_get_atom_name_reply)) {
                        head.name.assign(xcb_get_atom_name_name(reply.reply),
                                         static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.reply)));
                    }
                    // Puts the primary one first and keeps the others' order: A, B, C with B
                    // primary becomes B, A, C. The table's origin depends on that first place.
                    if (head.primary) {
                        randr.insert(randr.begin(), std::move(head));
                    } else {
                        randr.push_back(std::move(head));
                    }
                }
            }
        }
        // On a tie RandR wins, as it knows the real names and the primary monitor.
        std::vector<Head> list = xinerama.size() > randr.size() ? std::move(xinerama) : std::move(randr);
        // Makes sure of at least one head, so a table that has been read has an origin and a main
        // screen.
        if (list.empty()) list.push_back({"X11 " + name, Rect{0, 0, double(screenWidth), double(screenHeight)}, true});
        return list;
    }

    // Each monitor's work area: the window manager's own per monitor where it publishes one;
    // with several monitors the struts of the docks and panels on each; with one, its share
    // of the desktop's work area.
    void readWorkAreas() {
        table.monitors.clear();
        const Rect whole{0, 0, double(screenWidth), double(screenHeight)};
        for (const Head& head : headList) {
            DesktopMonitor monitor{head.name, head.frame, workAreaOn(head.frame, workArea)};
            // The desktop's work area is one rectangle across all monitors and cannot say which of
            // them has the panel. The struts come from table.windows, so that list must be up to
            // date before this runs.
            if (headList.size() > 1) monitor.workArea = workAreaWithoutStruts(head.frame, whole, table.windows);
            double best = 0;
            for (const Rect& area : gtkWorkAreas) {
                const Rect shared = workAreaOn(head.frame, area);
                // workAreaOn gives the whole monitor when the two do not meet. For a monitor at 0
                // to 1920 and an area at 1920 to 3840 that would look like a perfect fit; it
                // counts as 0 because the area itself differs from the frame.
                const double size = shared == head.frame && area != head.frame ? 0 : shared.width * shared.height;
                // The area must also lie wholly on this monitor, meaning that cutting it to the
                // frame changes nothing. Of several that do, the largest is taken.
                if (size > best && workAreaOn(area, head.frame) == area) {
                    best = size;
                    monitor.workArea = area;
                }
            }
            table.monitors.push_back(std::move(monitor));
        }
    }

    // The client windows, front to back.
    std::vector<std::uint32_t> readList() {
        std::vector<std::uint32_t> ids;
        if (table.managed) {
            auto stacking = property(root, atoms.clientListStacking, XCB_ATOM_WINDOW, 65536);
            auto plain = property(root, atoms.clientList, XCB_ATOM_WINDOW, 65536);
            ++roundTrips;
            ids = cardinals(c, stacking);
            auto listed = cardinals(c, plain);
            // A window manager may publish the plain list alone; the stacking order is then
            // unknown and the listed order stands in for it. Both replies are read either way.
            if (ids.empty()) ids = std::move(listed);
        } else {
            // Without a window manager the top-level windows with a class are the clients.
            auto tree = replyOf<xcb_query_tree_reply_t>(c, xcb_query_tree(c, root), xcb_query_tree_reply);
            ++roundTrips;
            if (tree) {
                const xcb_window_t* children = xcb_query_tree_children(tree.reply);
                const int count = xcb_query_tree_children_length(tree.reply);
                std::vector<std::pair<std::uint32_t, xcb_get_property_cookie_t>> classes;
                for (int i = 0; children != nullptr && i < count; ++i) {
                    classes.push_back({children[i], property(children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256)});
                }
                if (!classes.empty()) ++roundTrips;
                for (auto& [id, cookie] : classes) {
                    // An empty class is enough, since the property's presence is what counts.
                    // Windows that closed meanwhile answer nothing and drop out.
                    if (text(c, cookie)) ids.push_back(id);
                }
            }
        }
        std::reverse(ids.begin(), ids.end());  // bottom to top as listed
        return ids;
    }

    // The requests under way for one window. Unless full is set, just geometry, position and
    // extents were sent, and the other cookies must not be asked for replies.
    struct Fetch {
        std::uint32_t id = 0;
        bool full = false;
        xcb_get_window_attributes_cookie_t attributes{};
        xcb_get_geometry_cookie_t geometry{};
        xcb_translate_coordinates_cookie_t position{};
        xcb_get_property_cookie_t extents{}, pid{}, type{}, opacity{}, wmName{}, name{}, applicationID{}, wmClass{},
            state{}, strutPartial{}, strut{};
        xcb_res_query_client_ids_cookie_t owner{};
    };

    // Every stale window in one go: all requests sent, then all replies read.
    void readWindows() {
        std::vector<Fetch> fetches;
        for (std::uint32_t id : stale) {
            // The window may have left the list since it was marked; asking would be wasted and
            // would bring its entry back.
            if (!known.count(id)) continue;
            Fetch f;
            f.id = id;
            f.full = true;
            f.attributes = xcb_get_window_attributes(c, id);
            f.pid = property(id, atoms.pid, XCB_ATOM_CARDINAL, 1);
            f.type = property(id, atoms.windowType, XCB_ATOM_ATOM, 1);
            f.opacity = property(id, atoms.opacity, XCB_ATOM_CARDINAL, 1);
            f.name = property(id, atoms.wmName, atoms.utf8String, 4096);
            f.wmName = property(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 4096);
            f.applicationID = property(id, atoms.applicationID, atoms.utf8String, 1024);
            f.wmClass = property(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 1024);
            f.state = property(id, atoms.state, XCB_ATOM_ATOM, 64);
            f.strutPartial = property(id, atoms.strutPartial, XCB_ATOM_CARDINAL, 12);
            f.strut = property(id, atoms.strut, XCB_ATOM_CARDINAL, 4);
            if (hasResources) {
                xcb_res_client_id_spec_t spec{id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
                f.owner = xcb_res_query_client_ids(c, 1, &spec);
            }
            fetches.push_back(f);
        }
        for (std::uint32_t id : staleGeometry) {
            // A full read covers the geometry too, so a window in both sets is asked once.
            if (stale.count(id) || !known.count(id)) continue;
            Fetch f;
            f.id = id;
            fetches.push_back(f);
        }
        for (Fetch& f : fetches) {
            f.geometry = xcb_get_geometry(c, f.id);
            // The window's own geometry is relative to its parent, which is often the window
            // manager's frame. Translating its corner (0, 0) gives the place on the root.
            f.position = xcb_translate_coordinates(c, f.id, root, 0, 0);
            f.extents = property(f.id, atoms.frameExtents, XCB_ATOM_CARDINAL, 4);
        }
        // Later changes are not lost by this: their events are still to be handled and will set
        // new marks.
        stale.clear();
        staleGeometry.clear();
        if (fetches.empty()) return;
        ++roundTrips;
        for (const Fetch& f : fetches) {
            DesktopWindow& w = known[f.id];
            if (f.full) read(f, w);
            auto geometry = replyOf<xcb_get_geometry_reply_t>(c, f.geometry, xcb_get_geometry_reply);
            auto position = replyOf<xcb_translate_coordinates_reply_t>(c, f.position, xcb_translate_coordinates_reply);
            const auto extents = cardinals(c, f.extents);
            for (int i = 0; i < 4; ++i) {
                // Either all four extents are there or the window counts as undecorated.
                w.extents[i] = extents.size() == 4 ? std::int64_t(extents[std::size_t(i)]) : 0;
            }
            // If either reply is missing the last known frame stays.
            if (geometry && position) {
                const std::int64_t b = w.border = geometry->border_width;
                // The translated corner lies inside border and decorations, so both are taken off.
                // A client of 800 by 600 at (105, 130) with extents 5, 5, 30, 5 and no border has
                // the frame (100, 100), 810 by 635.
                w.frame = Rect{double(position->dst_x - b - w.extents[0]), double(position->dst_y - b - w.extents[2]),
                               double(geometry->width + 2 * b + w.extents[0] + w.extents[1]),
                               double(geometry->height + 2 * b + w.extents[2] + w.extents[3])};
            }
        }
    }

    // Takes the replies of a full fetch. A window that closed in between leaves values such as not
    // viewable and process 0, until its destroy event removes it.
    void read(const Fetch& f, DesktopWindow& w) {
        w.id = f.id;
        auto attributes = replyOf<xcb_get_window_attributes_reply_t>(c, f.attributes, xcb_get_window_attributes_reply);
        w.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        const auto pid = cardinals(c, f.pid);
        w.pid = pid.empty() ? 0 : static_cast<std::int32_t>(pid[0]);
        const auto types = cardinals(c, f.type);
        const xcb_atom_t type = types.empty() ? xcb_atom_t(XCB_ATOM_NONE) : types[0];
        // A window that states no type is taken for a normal one.
        if (type == XCB_ATOM_NONE || type == atoms.typeNormal) {
            w.subrole = "AXStandardWindow";
        } else if (type == atoms.typeDialog) {
            w.subrole = "AXDialog";
        } else {
            w.subrole = "AXFloatingWindow";
        }
        w.layer = type == atoms.typeDock || type == atoms.typeDesktop ? 1 : 0;
        const auto opacity = cardinals(c, f.opacity);
        // The property spans the full 32-bit range: 4294967295 becomes 1.0 and half of it about
        // 0.5. No property leaves alpha unset.
        w.alpha = opacity.empty() ? std::nullopt : std::optional<double>(double(opacity[0]) / 4294967295.0);
        w.name = text(c, f.name);
        // The older name is fetched even when the UTF-8 one exists, so that its reply does not
        // stay with the connection.
        auto legacyName = text(c, f.wmName);
        if (!w.name) w.name = std::move(legacyName);
        w.appID = text(c, f.applicationID);
        w.wmClass.clear();
        w.wmInstance.clear();
        if (auto cls = text(c, f.wmClass)) {
            // Two texts, each ended by a zero: the instance, then the class.
            const auto split = cls->find('\0');
            // "xterm", zero, "XTerm", zero gives the instance xterm and the class XTerm. Without
            // any zero the whole text is the instance and the class stays empty.
            w.wmInstance = cls->substr(0, split);
            if (split != std::string::npos) {
                std::string rest = cls->substr(split + 1);
                w.wmClass = rest.substr(0, rest.find('\0'));
            }
        }
        w.minimized = false;
        for (std::uint32_t state : cardinals(c, f.state)) w.minimized |= state == atoms.stateHidden;
        const auto partial = cardinals(c, f.strutPartial);
        const auto whole = cardinals(c, f.strut);
        // Remembered before clearing, because a panel that gives up its space changes the work
        // areas as much as one that takes some.
        const bool hadStrut = !w.strut.empty();
        w.strut.clear();
        if (partial.size() == 12) {
            w.strut.assign(partial.begin(), partial.end());
        } else if (whole.size() == 4) {
            // The older form runs along the whole edge.
            const std::int64_t wide = screenWidth, high = screenHeight;
            // The four widths, then a start and end for each: left and right run over the screen's
            // height, top and bottom over its width. This gives the twelve numbers that
            // workAreaWithoutStruts requires.
            w.strut = {whole[0], whole[1], whole[2], whole[3], 0, high - 1, 0, high - 1, 0, wide - 1, 0, wide - 1};
        }
        if (hadStrut || !w.strut.empty()) workAreasStale = true;
        if (hasResources) {
            auto owner = replyOf<xcb_res_query_client_ids_reply_t>(c, f.owner, xcb_res_query_client_ids_reply);
            // Clients that name no process of their own are found through the server.
            if (owner && w.pid <= 0) {
                for (auto it = xcb_res_query_client_ids_ids_iterator(owner.reply); it.rem > 0;
                     xcb_res_client_id_value_next(&it)) {
                    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
                    // An entry without a value has no number to read behind it.
                    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
                    w.pid = static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
                }
            }
        }
    }

    // Brings the table up to what the server has said. `sync` first asks the server for the
    // events of everything done so far (one round trip).
    void update(bool sync) {
        if (broken) return;
        if (sync) {
            // The server answers in order, so once this small reply is here, the events of
            // everything it did before are here too. What has the focus does not matter; the reply
            // is dropped.
            replyOf<xcb_get_input_focus_reply_t>(c, xcb_get_input_focus(c), xcb_get_input_focus_reply);
            ++roundTrips;
        }
        drain();
        if (broken) return;
        if (rootStale) {
            // Marks are cleared before the reading, so one that is set during it survives to the
            // steps below or the next update.
            rootStale = false;
            readRoot();
        }
        if (monitorsStale) {
            monitorsStale = false;
            headList = heads();
            workAreasStale = true;
        }
        bool reorder = false;
        if (listStale) {
            listStale = false;
            order = readList();
            std::set<std::uint32_t> listed(order.begin(), order.end());
            // Asked of the window itself, since one that sits inside a window manager's frame is
            // no child of the root and the root's events do not cover it.
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            for (std::uint32_t id : order) {
                if (known.count(id)) continue;
                // Watched before it is read: nothing it changes afterwards goes unseen.
                xcb_change_window_attributes(c, id, XCB_CW_EVENT_MASK, &events);
                // The entry exists before its values do, because handle() and readWindows() pass
                // over ids that are not in known.
                known[id].id = id;
                stale.insert(id);
            }
            for (auto it = known.begin(); it != known.end();) {
                if (listed.count(it->first)) {
                    ++it;
                    continue;
                }
                if (!it->second.strut.empty()) workAreasStale = true;
                // erase gives the next entry; stepping on from the erased one would be undefined.
                it = known.erase(it);
            }
            reorder = true;
        }
        if (!stale.empty() || !staleGeometry.empty()) {
            readWindows();
            reorder = true;
        }
        if (reorder) {
            appsStale = true;
            // The windows are copied anew, so pointers that find() gave earlier are void from here
            // on. Callers look windows up after update(), under the same lock.
            table.windows.clear();
            for (std::uint32_t id : order) {
                if (auto it = known.find(id); it != known.end()) table.windows.push_back(it->second);
            }
            // Names of ended processes go at the same time, before their ids can turn up again
            // with another program.
            identify.keepOnly(table.windows);
        }
        // Comes last because each step above can set the mark and because the struts are taken
        // from the finished window list.
        if (workAreasStale) {
            workAreasStale = false;
            readWorkAreas();
        }
        if (xcb_connection_has_error(c) != 0) markBroken();
    }

    // ---- apps ------------------------------------------------------------------------------

    // Whether the app is still hidden here: not once the user brought one of its windows back.
    bool hiddenHere(std::int32_t pid) {
        auto it = hiddenApps.find(pid);
        if (it == hiddenApps.end()) return false;
        bool shown = false;
        for (const auto& w : table.windows) shown |= w.pid == pid && w.viewable && !w.minimized;
        // Right after hide() the windows are still shown, as the window manager has not acted yet,
        // and the app counts as hidden all the same. Once none is seen the hiding is settled, and
        // a window shown after that ends it.
        if (!shown) {
            it->second.settled = true;
        } else if (it->second.settled) {
            hiddenApps.erase(it);
            return false;
        }
        return true;
    }

    bool minimizedForHiding(const DesktopWindow& w) const {
        auto it = hiddenApps.find(w.pid);
        if (it == hiddenApps.end()) return false;
        const auto& windows = it->second.windows;
        // tableAttribute uses this to report such a window as not minimised, since it is its app
        // that is hidden.
        return std::find(windows.begin(), windows.end(), w.id) != windows.end();
    }

    const std::vector<RunningApp>& apps() {
        if (appsStale) {
            // The list is kept until a mark is set, so repeated questions do not walk the windows
            // and clues again.
            appsStale = false;
            appList = listApps();
        }
        return appList;
    }

    std::vector<RunningApp> listApps() {
        // While the desktop is shown, every app counts as hidden. The test comes first, so
        // hiddenHere() is not asked and settles nothing in that time.
        return appsOf(table, identify, [this](std::int32_t pid) { return table.showingDesktop || hiddenHere(pid); });
    }

    // ---- requests --------------------------------------------------------------------------

    bool supports(xcb_atom_t atom) const { return supported.count(atom) != 0; }

    void clientMessage(std::uint32_t window, xcb_atom_t type, std::initializer_list<std::uint32_t> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        std::size_t i = 0;
        // A message has room for five values; data must not hold more, and those left out stay
        // zero.
        for (std::uint32_t value : data) event.data.data32[i++] = value;
        // Sent to the root with the redirect mask, which is how a message about a window reaches
        // the window manager.
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        // xcb collects requests in a buffer; without this the message could lie there until the
        // next question.
        xcb_flush(c);
    }

    void activateWindow(std::uint32_t window) {
        if (table.managed) {
            clientMessage(window, atoms.activeWindow, {kSourcePager, XCB_CURRENT_TIME, 0});
        } else {
            // With no window manager to ask, the window is mapped and put on top directly.
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_map_window(c, window);
            xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb_flush(c);
        }
    }

    bool iconify(std::uint32_t window) {
        // Nothing would act on the message without a window manager, so the caller is told.
        if (!table.managed) return false;
        clientMessage(window, atoms.changeState, {kIconicState});
        return true;
    }

    // Puts the frame's outer top-left at (x, y) and makes the frame that big: the window
    // manager takes the position of the frame and the size of the client.
    void moveResize(const DesktopWindow& w, std::optional<AXPoint> position, std::optional<AXSize> size) {
        const auto left = w.extents[0], right = w.extents[1], top = w.extents[2], bottom = w.extents[3];
        auto whole = [](double v) { return static_cast<long>(std::llround(v)); };
        long x = 0, y = 0, width = 0, height = 0;
        if (position) {
            x = whole(position->x);
            y = whole(position->y);
        }
        if (size) {
            const auto around = 2 * w.border;
            width = std::max(1L, whole(size->width) - static_cast<long>(left + right + around));
            // Takes border and decorations off again: a frame of 810 by 635 with extents 5, 5, 30,
            // 5 asks for a client of 800 by 600. At least 1 remains, as X refuses a size of 0.
            height = std::max(1L, whole(size->height) - static_cast<long>(top + bottom + around));
        }
        if (table.managed && supports(atoms.moveResize)) {
            // The low byte is the gravity, which makes x and y the frame's corner. Bits 8 to 11
            // say which of x, y, width and height count, and the source sits from bit 12. With
            // position and size the flags are 0x2F01.
            std::uint32_t flags = XCB_GRAVITY_NORTH_WEST | (2u << 12);
            if (position) flags |= (1u << 8) | (1u << 9);
            if (size) flags |= (1u << 10) | (1u << 11);
            clientMessage(w.id, atoms.moveResize,
                          {flags, std::uint32_t(x), std::uint32_t(y), std::uint32_t(width), std::uint32_t(height)});
            return;
        }
        // The fallback asks for the change directly. The server reads the values in the order of
        // the mask's bits, so x and y must come before width and height, and a value without its
        // bit would shift the rest.
        std::uint16_t mask = 0;
        std::vector<std::uint32_t> values;
        if (position) {
            mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
            values.push_back(std::uint32_t(std::int32_t(x)));
            values.push_back(std::uint32_t(std::int32_t(y)));
        }
        if (size) {
            mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
            values.push_back(std::uint32_t(width));
            values.push_back(std::uint32_t(height));
        }
        xcb_configure_window(c, w.id, mask, values.data());
        xcb_flush(c);
    }
};

namespace {

std::mutex& lostHandlerLock() {
    // Created on first use and not destroyed, so a watcher that loses its display while the
    // program ends still finds a valid lock. The handler below is kept the same way.
    static auto* lock = new std::mutex;
    return *lock;
}

std::function<void(const std::string&)>& lostHandler() {
    static auto* handler = new std::function<void(const std::string&)>;
    return *handler;
}

}  // namespace

static void reportDisplayLost(const std::string& display) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(lostHandlerLock());
        // Copied, so that it runs outside this lock and may itself call onDisplayLost().
        handler = lostHandler();
    }
    if (handler) handler(display);
}


void X11Windows::onDisplayLost(std::function<void(const std::string& display)> handler) {
    std::lock_guard lock(lostHandlerLock());
    // There is one handler for all connections. A new one replaces the last, and an empty one
    // turns the notice off.
    lostHandler() = std::move(handler);
}

std::shared_ptr<X11Windows> X11Windows::open(const char* displayName) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(displayName, &screenNumber);
    if (c == nullptr) return nullptr;
    // xcb_connect reports a failure through an object in an error state, which must be
    // disconnected like a working one.
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    // From here on Impl owns the connection, and its destructor closes it on the early returns
    // below.
    impl->c = c;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // Steps to the screen that the display name asks for: ":0.1" gives number 1, so one step.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem <= 0 || screens.data == nullptr) return nullptr;
    impl->root = screens.data->root;
    impl->screenWidth = screens.data->width_in_pixels;
    impl->screenHeight = screens.data->height_in_pixels;
    const char* shown = displayName != nullptr ? displayName : std::getenv("DISPLAY");
    impl->name = shown != nullptr ? shown : "";
    if (!impl->setUp()) return nullptr;
    // The first read comes before the watcher starts, so it needs no lock, and the first question
    // finds a filled table.
    impl->update(false);
    impl->startWatching();
    return std::shared_ptr<X11Windows>(new X11Windows(std::move(impl)));
}

X11Windows::X11Windows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as the unique_ptr must be able to delete it.
X11Windows::~X11Windows() = default;

void X11Windows::identifyAppsWith(std::shared_ptr<const XdgAppCatalog> catalog) {
    std::lock_guard lock(impl_->mutex);
    impl_->identify.use(std::move(catalog));
    // Ids in the list came from the earlier catalog, or from none.
    impl_->appsStale = true;
}

std::string X11Windows::describe() const {
    std::lock_guard lock(impl_->mutex);
    // Without the sync this takes in the events that have already arrived and waits for the server
    // only if they made something stale.
    impl_->update(false);
    return "X11 " + impl_->name + " windows" + (impl_->table.managed ? "" : " without a window manager");
}

std::uint64_t X11Windows::roundTrips() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->roundTrips;
}

nlohmann::json X11Windows::copyWindowInfo(std::uint32_t options, std::uint32_t) const {
    std::lock_guard lock(impl_->mutex);
    // With the sync, so that the list shows what the server did before the question, such as a
    // window just opened.
    impl_->update(true);
    // A null value, not an empty array, tells a lost display from a desktop without windows.
    if (impl_->broken) return nullptr;
    return windowListOf(impl_->table, options);
}

Screens X11Windows::screens() const {
    std::lock_guard lock(impl_->mutex);
    // Not every server tells of monitors it is given (Xvfb's RandR does not): asked each time.
    impl_->monitorsStale = true;
    impl_->update(true);
    if (impl_->broken) return Screens{};
    return impl_->table.screens();
}

std::vector<RunningApp> X11Windows::runningApplications() const {
    std::lock_guard lock(impl_->mutex);
    impl_->update(true);
    if (impl_->broken) return {};
    return impl_->apps();
}

std::optional<RunningApp> X11Windows::application(std::int32_t pid) const {
    std::lock_guard lock(impl_->mutex);
    // Skips the extra round trip of runningApplications(), at the price of missing events still on
    // their way.
    impl_->update(false);
    if (impl_->broken) return std::nullopt;
    return appWithPID(impl_->apps(), pid);
}

std::vector<RunningApp> X11Windows::applications(const std::string& bundleID) const {
    // runningApplications() takes the lock itself, and the lock cannot be taken twice by one
    // thread, so it must not be held here. frontmostApplication() follows the same rule.
    return appsWithID(runningApplications(), bundleID);
}

std::optional<RunningApp> X11Windows::frontmostApplication() const {
    return frontmostOf(runningApplications());
}

// X11 has no hiding of an app: its windows are minimised, and the ones minimised for it come
// back when it is unhidden.
bool X11Windows::hide(std::int32_t pid) {
    if (pid <= 0) return false;
    std::lock_guard lock(impl_->mutex);
    impl_->update(true);
    if (impl_->broken || !impl_->table.managed) return false;
    std::vector<std::uint32_t> windows;
    bool found = false;
    for (const auto& w : impl_->table.windows) {
        if (w.pid != pid) continue;
        found = true;
        // Windows already out of sight are not noted, so unhide() will not bring up one that the
        // user had minimised.
        if (!w.viewable || w.minimized) continue;
        impl_->iconify(w.id);
        windows.push_back(w.id);
    }
    if (!found) return false;
    auto& hidden = impl_->hiddenApps[pid];
    for (std::uint32_t id : windows) {
        // Hiding an app again adds the windows opened since and keeps the earlier ones, each once.
        if (std::find(hidden.windows.begin(), hidden.windows.end(), id) == hidden.windows.end()) hidden.windows.push_back(id);
    }
    // The windows stay visible until the window manager acts. If this were still true from before,
    // hiddenHere() would take that for the user's return and drop the entry.
    hidden.settled = false;
    impl_->appsStale = true;
    return true;
}

bool X11Windows::unhide(std::int32_t pid) {
    if (pid <= 0) return false;
    std::lock_guard lock(impl_->mutex);
    impl_->update(true);
    if (impl_->broken || !impl_->table.managed) return false;
    bool found = false;
    for (const auto& w : impl_->table.windows) found |= w.pid == pid;
    if (!found) return false;
    auto it = impl_->hiddenApps.find(pid);
    // An app that was not hidden here is already in the wished state, so this is a success.
    if (it == impl_->hiddenApps.end()) return true;
    // Mapping an iconic window asks the window manager to show it again (ICCCM).
    for (std::uint32_t id : it->second.windows) {
        // Windows closed since then are skipped.
        if (impl_->table.find(id) != nullptr) xcb_map_window(impl_->c, id);
    }
    xcb_flush(impl_->c);
    impl_->hiddenApps.erase(it);
    impl_->appsStale = true;
    return true;
}

bool X11Windows::activate(std::int32_t pid) {
    if (pid <= 0) return false;
    std::lock_guard lock(impl_->mutex);
    impl_->update(false);
    if (impl_->broken) return false;
    for (const auto& w : impl_->table.windows) {
        // The windows run front to back, so this picks the app's foremost one.
        if (w.pid == pid) {
            // The hiding ends here, but just this one window is brought up; others that were
            // minimised for it count as ordinary minimised windows afterwards.
            if (impl_->hiddenApps.erase(pid) != 0) impl_->appsStale = true;
            impl_->activateWindow(w.id);
            return true;
        }
    }
    return false;
}

bool X11Windows::terminate(std::int32_t) { return false; }

// Gives back an empty subscription; the observer is not kept and hears nothing.
Subscription X11Windows::observe(const std::string&, Observer) { return Subscription(); }

int X11Windows::setMessagingTimeout(const AXElement&, double) { return axerror::success; }

int X11Windows::copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) {
    std::lock_guard lock(impl_->mutex);
    impl_->update(false);
    if (impl_->broken) return axerror::cannotComplete;
    return tableAttribute(impl_->table, element, attribute, value,
                          [this](const DesktopWindow& w) { return impl_->minimizedForHiding(w); });
}

int X11Windows::setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) {
    // Handled before the lock is taken, because activate() takes the same one.
    if (element.isApplication()) {
        const auto* on = std::get_if<bool>(&value);
        if (attribute != "AXFrontmost" || !on) return axerror::attributeUnsupported;
        // Stepping back from the front is accepted without doing anything.
        if (!*on) return axerror::success;
        return activate(element.pid) ? axerror::success : axerror::cannotComplete;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->update(false);
    if (impl_->broken) return axerror::cannotComplete;
    // The pointer stays good to the end of the method, as no further update() runs under this
    // lock.
    const DesktopWindow* w = windowElement(impl_->table, element);
    if (w == nullptr) return axerror::invalidUIElement;
    if (attribute == "AXPosition") {
        const auto* point = std::get_if<AXPoint>(&value);
        if (!point) return axerror::illegalArgument;
        const Point origin = impl_->table.origin();
        // The reverse of what tableAttribute subtracts: with the first monitor at x 1920, the
        // position 80 becomes 2000.
        impl_->moveResize(*w, AXPoint{point->x + origin.x, point->y + origin.y}, std::nullopt);
    } else if (attribute == "AXSize") {
        const auto* size = std::get_if<AXSize>(&value);
        if (!size) return axerror::illegalArgument;
        impl_->moveResize(*w, std::nullopt, *size);
    } else if (attribute == "AXMinimized") {
        const auto* on = std::get_if<bool>(&value);
        if (!on) return axerror::illegalArgument;
        if (*on) {
            if (!impl_->iconify(w->id)) return axerror::cannotComplete;
        } else {
            // Activating shows the window again and also raises it.
            impl_->activateWindow(w->id);
        }
    } else if (attribute == "AXMain") {
        // Activating the window (raise, frontmost) already makes it the main one.
    } else {
        return axerror::attributeUnsupported;
    }
    // Success means that the request was sent. The window manager may still refuse or adjust it,
    // and the table changes once the events tell of the result.
    return axerror::success;
}

int X11Windows::performAction(const AXElement& element, const std::string& action) {
    std::lock_guard lock(impl_->mutex);
    impl_->update(false);
    if (impl_->broken) return axerror::cannotComplete;
    const DesktopWindow* w = windowElement(impl_->table, element);
    if (w == nullptr) return axerror::invalidUIElement;
    // The element is tested first, so an unknown action on a closed window reports the invalid
    // element.
    if (action != "AXRaise") return axerror::actionUnsupported;
    impl_->activateWindow(w->id);
    return axerror::success;
}

}  // namespace brevanto
