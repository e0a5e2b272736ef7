// Window requests on a real X display (Xvfb with openbox, started around this benchmark by
// scripts/bench): a phone's windowsGet through the window control, against a pipelined xcb
// read of the same properties of the same windows, alternating within each benchmark; and
// a windowPlace, whose animation runs on virtual time so that only its own cost is timed.
// Skipped when DISPLAY names no managed display.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mac/WindowControl.h"
#include "platform/PlatformBundle.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/X11Windows.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using Clock = std::chrono::steady_clock;

// User and system time of the whole process, all threads together: 1.25 s of user time and 0.5 s
// of system time give 1.75. The X server and the window manager are separate processes and are not
// in it.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The benchmark's own client windows: ten apps, each with its share.
class Clients {
public:
    // A null name makes Xlib use DISPLAY. A failed open leaves null, which usable() reports; the
    // other calls need an open display.
    Clients() : display_(XOpenDisplay(nullptr)) {}
    ~Clients() {
        if (display_ == nullptr) return;
        // The windows go before the connection that owns them is closed.
        for (Window w : windows_) XDestroyWindow(display_, w);
        XCloseDisplay(display_);
    }
    bool usable() const { return display_ != nullptr; }

    // Shows windows until there are `count`, and waits (bounded) until the window manager
    // lists all of them.
    bool showUntil(std::size_t count) {
        // The set only grows. Asking for fewer windows than exist creates nothing, and the larger
        // set stays on screen.
        while (windows_.size() < count) {
            const auto i = static_cast<long>(windows_.size());
            // Place and size vary with the index so that the windows differ: number 100 is placed
            // at 400, 200 and measures 320 by 210.
            const Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), int(i * 13 % 900),
                                                 int(i * 7 % 500), 300 + unsigned(i % 40), 200 + unsigned(i % 30), 0, 0, 0);
            // A mutable string, because XClassHint takes char pointers. The same text serves as
            // instance name and class name, and windows 0, 10, 20 and so on share it.
            std::string cls = "BenchApp" + std::to_string(i % 10);
            XClassHint hint{cls.data(), cls.data()};
            XSetClassHint(display_, w, &hint);
            // A long even though the property is 32 bits wide: Xlib reads format 32 data as an
            // array of longs. Windows with the same last digit share a process id, matching their
            // class name, so window 0 belongs to 70000.
            const long pid = 70000 + i % 10;
            XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
            // Format 8 counts bytes, so the length is the string's size without its terminating
            // zero.
            const std::string title = "Document " + std::to_string(i);
            XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                            XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
            XMapWindow(display_, w);
            windows_.push_back(w);
        }
        // Sends the buffered requests and waits until the server has handled them, so that the
        // polling below only has the window manager left to wait for.
        XSync(display_, False);
        // At most 3000 pauses of 20 ms, about a minute plus the time the reads take.
        for (int i = 0; i < 3000; ++i) {
            if (listed() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    Window window(std::size_t i) const { return windows_.at(i); }

private:
    std::size_t listed() {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Asks for up to 65536 entries of the list that the window manager keeps on the root
        // window. Without that property n is 0, so the caller goes on polling.
        XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False), 0,
                           65536, False, XA_WINDOW, &type, &format, &n, &after, &data);
        if (data) XFree(data);
        return n;
    }

    Display* display_;
    std::vector<Window> windows_;
};

// The floor: every client's attributes, geometry, position and the properties the window
// control shows, all requests sent before the first reply is read.
class PipelinedRead {
public:
    PipelinedRead() : c_(xcb_connect(nullptr, nullptr)) {
        // The root of the first screen, where the window list is read and to which positions are
        // translated.
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        // The order is fixed: read() picks atoms by their place in this list, where 0 is the
        // window list and 5 is a property type, not a property.
        for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_OPACITY",
                                 "_NET_WM_NAME", "UTF8_STRING", "_GTK_APPLICATION_ID", "_NET_WM_STATE", "_NET_FRAME_EXTENTS"}) {
            auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
            // A failed lookup still adds an entry, otherwise every later atom would move down one
            // place. Each lookup waits for its reply, but this happens in the constructor, outside
            // the timed reads.
            atoms_.push_back(reply ? reply->atom : 0);
            std::free(reply);
        }
    }
    ~PipelinedRead() { xcb_disconnect(c_); }

    std::size_t read() {
        // This one reply has to be awaited before anything else can be sent, since the requests
        // that follow need the window ids.
        auto* list = xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, atoms_[0], XCB_ATOM_WINDOW, 0, 65536), nullptr);
        std::vector<xcb_window_t> ids;
        if (list) {
            const auto* data = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
            // The length is in bytes and an id takes four, so 200 bytes make 50 windows. The ids
            // are copied because they point into the reply, which is freed next.
            ids.assign(data, data + xcb_get_property_value_length(list) / 4);
            std::free(list);
        }
        struct Cookies {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t position;
            std::vector<xcb_get_property_cookie_t> properties;
        };
        std::vector<Cookies> cookies;
        cookies.reserve(ids.size());
        // Each pair is a position in atoms_ and the type expected there; the two text properties
        // expect UTF8_STRING, which is entry 5.
        const std::pair<std::size_t, xcb_atom_t> wanted[] = {
            {1, XCB_ATOM_CARDINAL}, {2, XCB_ATOM_ATOM}, {3, XCB_ATOM_CARDINAL}, {4, atoms_[5]},
            {6, atoms_[5]},         {7, XCB_ATOM_ATOM}, {8, XCB_ATOM_CARDINAL}};
        for (xcb_window_t id : ids) {
            // Geometry is relative to the parent, which is a frame when the window manager has
            // reparented the window. Translating the client's 0, 0 to the root gives its place on
            // the screen.
            Cookies c{xcb_get_window_attributes(c_, id), xcb_get_geometry(c_, id), xcb_translate_coordinates(c_, id, root_, 0, 0), {}};
            for (const auto& [atom, type] : wanted) c.properties.push_back(xcb_get_property(c_, 0, id, atoms_[atom], type, 0, 4096));
            // The older name and class properties have predefined atoms, so they need no lookup.
            // They bring the total to 12 requests a window, or 600 for 50 windows.
            c.properties.push_back(xcb_get_property(c_, 0, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 4096));
            c.properties.push_back(xcb_get_property(c_, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024));
            cookies.push_back(std::move(c));
        }
        std::size_t bytes = 0;
        for (auto& c : cookies) {
            // Replies are collected in the order of the requests. A window that closed meanwhile
            // gives null, which free accepts.
            std::free(xcb_get_window_attributes_reply(c_, c.attributes, nullptr));
            std::free(xcb_get_geometry_reply(c_, c.geometry, nullptr));
            std::free(xcb_translate_coordinates_reply(c_, c.position, nullptr));
            for (auto cookie : c.properties) {
                if (auto* reply = xcb_get_property_reply(c_, cookie, nullptr)) {
                    bytes += std::size_t(xcb_get_property_value_length(reply));
                    std::free(reply);
                }
            }
        }
        // The sum gives the caller a value that depends on the replies, to be kept from the
        // optimizer.
        return bytes + ids.size();
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    std::vector<xcb_atom_t> atoms_;
};

struct Desktop {
    // Declared first because the platform below is built on it, and members are initialized in
    // declaration order.
    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<X11Windows> x11 = X11Windows::open();
    std::shared_ptr<PlatformBundle> platform = basicPlatform(Runtime::manual(loop));
    std::shared_ptr<mac::WindowControl> control;

    Desktop() {
        // Without a display control stays null, so managed() has to be checked before windowsGet
        // or a placement.
        if (!x11) return;
        // One object fills all three roles, and it must be in place before the control is made
        // from the platform.
        platform->windows = x11;
        platform->apps = x11;
        platform->accessibility = x11;
        control = mac::WindowControl::make(platform);
    }
    ~Desktop() {
        // The control goes first, then the loop runs whatever is still queued while the platform
        // and the display connection exist.
        control.reset();
        loop->runUntilIdle();
    }
    WindowSnapshot windowsGet() {
        std::optional<WindowSnapshot> result;
        control->snapshot(true, [&](WindowSnapshot s) { result = std::move(s); });
        // The callback writes to a local variable, so the loop is run until idle before returning.
        // If no answer came, the result is an empty snapshot.
        loop->runUntilIdle();
        return result.value_or(WindowSnapshot{});
    }
};

// Relies on the wording of describe(): a text containing "without" counts as a display that has no
// window manager.
bool managed(Desktop& desktop) { return desktop.x11 && desktop.x11->describe().find("without") == std::string::npos; }

// One set of client windows for every benchmark, growing as they ask for more.
Clients& sharedClients() {
    // Built on first use and kept until the program exits, so windows shown for one benchmark
    // remain for the next.
    static Clients clients;
    return clients;
}

// One placement at 50 windows (it runs first, before the window count grows): the animation's sleeps pass on virtual time, so the wall time
// is what the placement costs beyond its animation.
void BM_WindowPlace(benchmark::State& state) {
    Clients& clients = sharedClients();
    Desktop desktop;
    if (!clients.usable() || !managed(desktop)) return state.SkipWithError("no X display with a window manager");
    if (!clients.showUntil(50)) return state.SkipWithError("the window manager did not list every window");
    const Window target = clients.window(0);
    // Listed once the window manager has mapped it: until then there is nothing to place.
    auto listed = [&] {
        for (const auto& w : desktop.windowsGet().windows) {
            if (w.ref.windowNumber == target) return true;
        }
        return false;
    };
    // Gives up after 500 pauses of 20 ms, about ten seconds, and goes on to the placements either
    // way.
    for (int i = 0; i < 500 && !listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double wall = 0;
    std::int64_t n = 0;
    std::optional<std::string> failure;
    bool left = true;
    for (auto _ : state) {
        std::optional<ErrorText> result;
        const auto t0 = Clock::now();
        // The process id is the one showUntil gave to window 0. The side alternates so that each
        // placement has somewhere to move the window.
        desktop.control->place({70000, std::uint32_t(target)}, left ? Placement::left : Placement::right,
                               [&](ErrorText e) { result = std::move(e); });
        // Two seconds of virtual time pass as fast as the work due in them can run. The answer has
        // to arrive within them, as result lives only for this iteration.
        desktop.loop->advanceBy(seconds(2));
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        // An empty result means the callback never ran, and a result holding text is an error. A
        // result holding no text is success. The last failure seen is the one reported.
        if (!result) failure = "no answer";
        if (result && *result) failure = **result;
        left = !left;
        ++n;
    }
    if (failure) return state.SkipWithError(("a placement failed: " + *failure).c_str());
    // Mean milliseconds per placement: 0.08 s over 20 placements gives 4.
    state.counters["beyond_animation_ms"] = wall / double(n) * 1e3;
}
BENCHMARK(BM_WindowPlace)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WindowsGet(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Clients& clients = sharedClients();
    Desktop desktop;
    if (!clients.usable() || !managed(desktop)) return state.SkipWithError("no X display with a window manager");
    if (!clients.showUntil(count)) return state.SkipWithError("the window manager did not list every window");
    PipelinedRead floor;
    // A first listing outside the timed loop, so anything done only once is not charged to the
    // measured calls.
    std::size_t listed = desktop.windowsGet().windows.size();
    double ours = 0, base = 0, cpu = 0;
    std::uint64_t trips = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(floor.read());
        auto t1 = Clock::now();
        // Read after the floor has finished, so CPU time and round trips cover windowsGet alone.
        const double c0 = cpuSeconds();
        const std::uint64_t r0 = desktop.x11->roundTrips();
        listed = desktop.windowsGet().windows.size();
        trips += desktop.x11->roundTrips() - r0;
        cpu += cpuSeconds() - c0;
        auto t2 = Clock::now();
        base += std::chrono::duration<double>(t1 - t0).count();
        ours += std::chrono::duration<double>(t2 - t1).count();
        ++n;
    }
    // Checks the last listing. More than count is accepted, since the display may show other
    // windows too.
    if (listed < count) return state.SkipWithError("windowsGet listed fewer windows than shown");
    state.counters["ours_ms"] = ours / double(n) * 1e3;
    state.counters["floor_ms"] = base / double(n) * 1e3;
    // Both totals cover the same iterations, so their quotient equals the ratio of the means.
    state.counters["ratio"] = ours / base;
    state.counters["cpu_ms"] = cpu / double(n) * 1e3;
    state.counters["round_trips"] = double(trips) / double(n);
    state.counters["listed"] = double(listed);
}
// The counts must rise: the shared windows are never removed between runs, so a smaller count
// after a larger one would be measured with too many windows.
BENCHMARK(BM_WindowsGet)->Arg(50)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(20);


}  // namespace
}  // namespace brevanto

BENCHMARK_MAIN();
