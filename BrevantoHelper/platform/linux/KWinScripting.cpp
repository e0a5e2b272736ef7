/*
 * Reads and changes KWin's windows by having KWin run short JavaScript programs, since the answers
 * come from its scripting API and not from plain bus calls. Each request becomes a script file
 * that KWin loads and runs over the user's D-Bus; the script calls Report on an object exported
 * here, and the waiting caller picks the JSON up by its token. A read turns that JSON into a
 * WindowTable and remembers which number stands for which KWin window id. The later frame, focus,
 * minimize and restore requests need that memory, so they work only on windows seen by the last
 * successful read. One mutex covers a whole request, so scripts run one at a time.
 */
#include "platform/linux/KWinScripting.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/linux/SdBusPoll.h"

namespace brevanto {

namespace {

using nlohmann::json;

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScripting = "org.kde.kwin.Scripting";
constexpr const char* kScript = "org.kde.kwin.Script";
// The script receives this path and the interface below as variables and calls back on them, so
// they must match what connect() exports.
constexpr const char* kReportPath = "/org/brevanto/KWinWindows";
constexpr const char* kReportInterface = "org.brevanto.KWinWindows";
// In microseconds, as sd-bus counts. It bounds each method call by itself: one request makes
// several calls and then waits for the report, so it can hold the mutex for longer than two
// seconds.
constexpr std::uint64_t kCallBoundUsec = 2'000'000;
constexpr auto kAnswerWait = std::chrono::seconds(2);

// Runs in KWin: reads or acts as `request` says and reports back. Plasma 6 names windows
// "windows" and the outputs "screens"; Plasma 5 "clients" and numbered screens.
constexpr const char* kScriptBody = R"JS(
(function () {
    function report(result) {
        callDBus(service, path, iface, "Report", token, JSON.stringify(result));
    }
    function rect(g) {
        return {x: g.x, y: g.y, width: g.width, height: g.height};
    }
    var list = workspace.windowList ? workspace.windowList() : workspace.clientList();
    var active = workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;
    function find(id) {
        for (var i = 0; i < list.length; i++) {
            if (String(list[i].internalId) === id) return list[i];
        }
        return null;
    }
    if (request.action === "read") {
        var windows = [];
        for (var i = 0; i < list.length; i++) {
            var w = list[i];
            if (!w.normalWindow && !w.dialog) continue;
            windows.push({
                id: String(w.internalId), pid: w.pid, caption: String(w.caption),
                resourceClass: String(w.resourceClass), resourceName: String(w.resourceName),
                desktopFileName: String(w.desktopFileName || ""), frame: rect(w.frameGeometry),
                minimized: !!w.minimized, dialog: !!w.dialog, active: w === active,
                shown: !w.minimized && (w.isOnCurrentDesktop === undefined || !!w.isOnCurrentDesktop),
                stacking: w.stackingOrder === undefined ? i : w.stackingOrder
            });
        }
        var screens = [];
        if (workspace.screens) {
            for (var s = 0; s < workspace.screens.length; s++) {
                var output = workspace.screens[s];
                screens.push({name: String(output.name), geometry: rect(output.geometry),
                              area: rect(workspace.clientArea(KWin.MaximizeArea, output, workspace.currentDesktop))});
            }
        } else {
            for (var n = 0; n < workspace.numScreens; n++) {
                screens.push({name: "Screen " + (n + 1), geometry: rect(workspace.screenGeometry(n)),
                              area: rect(workspace.clientArea(KWin.MaximizeArea, n, workspace.currentDesktop))});
            }
        }
        report({windows: windows, screens: screens});
        return;
    }
    var target = find(request.id);
    if (!target) {
        report({done: false});
        return;
    }
    if (request.action === "frame") {
        var g = target.frameGeometry;
        target.frameGeometry = {x: request.x === undefined ? g.x : request.x,
                                y: request.y === undefined ? g.y : request.y,
                                width: request.width === undefined ? g.width : request.width,
                                height: request.height === undefined ? g.height : request.height};
    } else if (request.action === "minimize") {
        target.minimized = true;
    } else if (request.action === "restore") {
        target.minimized = false;
    } else if (request.action === "focus") {
        if (workspace.activeWindow !== undefined) {
            workspace.activeWindow = target;
        } else {
            workspace.activeClient = target;
        }
    }
    report({done: true});
})();
)JS";

// JSON.stringify leaves out undefined properties and writes NaN as null, so a missing or
// non-numeric value is normal here and reads as 0.
double number(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string textOf(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Rect rectOf(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return {};
    return Rect{number(*it, "x"), number(*it, "y"), number(*it, "width"), number(*it, "height")};
}

}  // namespace

// The connection and all that must live as long as it. The exported object keeps a raw pointer to
// this struct as its callback data, so it must not move in memory; it is therefore held through a
// unique_ptr.
struct KWinScripting::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* object = nullptr;
    std::string folder;  // the scripts' files, readable by this user only
    std::string kwin;    // KWin's unique name for the script under way
    // Counts up for each script, so no two scripts of this connection share a token.
    std::uint64_t tokens = 0;
    // Reports by token, filled by onReport while awaitReport serves the bus.
    std::map<std::string, std::string> reports;

    ~Bus() {
        // The slot goes before the bus, so that no callback can reach a half-destroyed struct.
        // Both may still be null when connect() gave up early. An empty folder name means none was
        // made, and nothing is removed.
        sd_bus_slot_unref(object);
        if (bus) sd_bus_flush_close_unref(bus);
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

    // KWin's script calling back; anyone else on the bus is refused.
    static int onReport(sd_bus_message* m, void* data, sd_bus_error* error) {
        auto* self = static_cast<Bus*>(data);
        const char* sender = sd_bus_message_get_sender(m);
        // The sender is a unique name such as ":1.23", which the bus daemon fills in, so it is
        // compared with the owner looked up by run(). Between scripts kwin is empty and every
        // report is refused.
        if (sender == nullptr || self->kwin.empty() || self->kwin != sender) {
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "only KWin reports here");
        }
        const char* token = nullptr;
        const char* text = nullptr;
        const int r = sd_bus_message_read(m, "ss", &token, &text);
        if (r < 0) return r;
        // At most 16 reports are kept between two clearings; further ones are answered but
        // dropped. A second report with the same token replaces the first while there is room.
        if (self->reports.size() < 16) self->reports[token ? token : ""] = text ? text : "";
        return sd_bus_reply_method_return(m, "");
    }

    // The unique name behind org.kde.KWin, or none when nobody owns it. The name changes when KWin
    // restarts, so run() asks again for each script.
    std::optional<std::string> nameOwner() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        std::optional<std::string> owner;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", kKWin) >= 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(reply, "s", &name) >= 0 && name != nullptr) owner = name;
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return owner;
    }

    // Calls KWin with no, one or two string arguments; `types` must have one "s" for each string
    // given and is ignored when there is none. When `reply` is not null the caller owns the
    // message and must unref it. False covers both an error reply and a timeout.
    bool call(const char* path, const char* interface, const char* method, sd_bus_message** reply,
              const char* types, const char* a = nullptr, const char* b = nullptr) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = 0;
        if (b != nullptr) {
            r = sd_bus_call_method(bus, kKWin, path, interface, method, &error, reply, types, a, b);
        } else if (a != nullptr) {
            r = sd_bus_call_method(bus, kKWin, path, interface, method, &error, reply, types, a);
        } else {
            r = sd_bus_call_method(bus, kKWin, path, interface, method, &error, reply, "");
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }

    // Waits for the report of `token` while serving the bus; none after the bound.
    std::optional<std::string> awaitReport(const std::string& token) {
        // A steady clock keeps the bound right when the system time is changed.
        const auto until = std::chrono::steady_clock::now() + kAnswerWait;
        for (;;) {
            int r = 0;
            // Handles everything already queued, including a report that came in while the call to
            // "run" was still waiting for its own reply. onReport is called from in here, on this
            // thread.
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (r < 0) return std::nullopt;
            // Looked up before the deadline is checked, so a report that arrives at the last
            // moment still counts. Reports with other tokens stay in the map and do not end the
            // wait.
            if (auto it = reports.find(token); it != reports.end()) {
                std::string text = std::move(it->second);
                reports.erase(it);
                return text;
            }
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
            const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            // Wakes on any bus traffic, not just the report, so the loop goes round with whatever
            // time is left.
            if (sd_bus_wait(bus, static_cast<std::uint64_t>(usec)) < 0) return std::nullopt;
        }
    }
};

// Null when there is no user bus, KWin is not on it, or the object or the folder cannot be made.
// On each early return ~Bus releases what was set up so far.
std::shared_ptr<KWinScripting> KWinScripting::connect() {
    auto bus = std::make_unique<Bus>();
    bus->bus = sdBusOpen("", DefaultBus::user);
    if (bus->bus == nullptr) return nullptr;
    sd_bus_set_method_call_timeout(bus->bus, kCallBoundUsec);
    if (!bus->nameOwner()) return nullptr;
    // Static because sd-bus keeps using the table after the object is added.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Report", "ss", "", Bus::onReport, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_add_object_vtable(bus->bus, &bus->object, kReportPath, kReportInterface, vtable, bus.get()) < 0) {
        return nullptr;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = std::string(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") + "/brevanto-kwin-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and makes the folder with mode 0700. The name is stored
    // in the Bus only after that, so the destructor never removes a folder that was not made here.
    if (::mkdtemp(folder.data()) == nullptr) return nullptr;
    bus->folder = folder;
    return std::shared_ptr<KWinScripting>(new KWinScripting(std::move(bus)));
}

KWinScripting::KWinScripting(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}

// Defined here, where Bus is a complete type, as unique_ptr needs in order to delete it.
KWinScripting::~KWinScripting() = default;

// Runs one script and returns the JSON text it reported, or none on any failure. It takes no lock:
// the caller must hold mutex_. Set-up failures return early; once the file is written, all paths
// go on to the clean-up at the end.
std::optional<std::string> KWinScripting::run(const json& request) {
    Bus& b = *bus_;
    const auto owner = b.nameOwner();
    if (!owner) return std::nullopt;
    b.kwin = *owner;
    // A report that came after its script's wait is of no use any more.
    b.reports.clear();
    const char* unique = nullptr;
    // Our own unique name, which the script uses as the service to call, so no well-known name has
    // to be claimed on the bus.
    if (sd_bus_get_unique_name(b.bus, &unique) < 0 || unique == nullptr) return std::nullopt;
    // For process 4242 the first token is "4242-1", giving the file script-4242-1.js and the
    // plugin name brevanto-4242-1. The process id keeps plugin names apart when two helpers talk
    // to the same KWin.
    const std::string token = std::to_string(::getpid()) + "-" + std::to_string(++b.tokens);
    // Everything the script is given goes in as JSON, which is also JavaScript.
    const std::string text = "var service = " + json(unique).dump() + ";\nvar path = " + json(kReportPath).dump() +
                             ";\nvar iface = " + json(kReportInterface).dump() + ";\nvar token = " + json(token).dump() +
                             ";\nvar request = " + request.dump() + ";\n" + kScriptBody;
    const std::string file = b.folder + "/script-" + token + ".js";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    // A short write counts as a failure, so KWin never gets a truncated script.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const std::string plugin = "brevanto-" + token;
    std::optional<std::string> answer;
    sd_bus_message* loaded = nullptr;
    // Starts negative, and a negative id from KWin is treated as a refusal to load.
    std::int32_t id = -1;
    if (written && b.call("/Scripting", kScripting, "loadScript", &loaded, "ss", file.c_str(), plugin.c_str()) &&
        sd_bus_message_read(loaded, "i", &id) >= 0 && id >= 0) {
        // Plasma 6 puts the script's object under /Scripting, Plasma 5 at the root.
        const std::string six = "/Scripting/Script" + std::to_string(id), five = "/" + std::to_string(id);
        // The second path is tried only when the first call fails. Success means only that the
        // script was started; its result comes separately through Report.
        if (b.call(six.c_str(), kScript, "run", nullptr, "") || b.call(five.c_str(), kScript, "run", nullptr, "")) {
            answer = b.awaitReport(token);
        }
    }
    sd_bus_message_unref(loaded);
    // Done even after a failed load or a missing report, so that scripts do not pile up in KWin.
    // The result does not matter. The file is deleted only now, when KWin has no more need of it.
    b.call("/Scripting", kScripting, "unloadScript", nullptr, "s", plugin.c_str());
    ::unlink(file.c_str());
    // From here on reports are refused until the next script sets the name again.
    b.kwin.clear();
    return answer;
}

// None when KWin gave no usable answer; the numbers from the previous read then stay valid.
std::optional<WindowTable> KWinScripting::read() {
    std::lock_guard lock(mutex_);
    const auto answer = run(json{{"action", "read"}});
    if (!answer) return std::nullopt;
    // With exceptions switched off, bad JSON gives a discarded value, which is_object() turns
    // down.
    const json report = json::parse(*answer, nullptr, false);
    if (!report.is_object() || !report.contains("windows") || !report["windows"].is_array()) return std::nullopt;

    // Holds the stacking value beside the window until the sort is done, as the table expresses
    // the order by position alone.
    struct Found {
        DesktopWindow window;
        double stacking = 0;
    };
    std::vector<Found> found;
    std::map<std::string, std::uint32_t> ids;
    WindowTable table;
    table.managed = true;
    for (const auto& entry : report["windows"]) {
        if (!entry.is_object()) continue;
        const std::string uuid = textOf(entry, "id");
        // An entry without an id could not be acted on later, and of entries with the same id the
        // first one counts.
        if (uuid.empty() || ids.count(uuid)) continue;
        auto known = ids_.find(uuid);
        // A window keeps its number for as long as each read finds it. Say ids_ holds A as 1 and B
        // as 2, and nextID_ is 3: if KWin now lists A and C, A stays 1, C becomes 3 and B is
        // forgotten. Should B come back, it gets a new number.
        const std::uint32_t id = known != ids_.end() ? known->second : nextID_++;
        ids[uuid] = id;
        Found f;
        DesktopWindow& w = f.window;
        w.id = id;
        w.pid = static_cast<std::int32_t>(number(entry, "pid"));
        if (auto it = entry.find("caption"); it != entry.end() && it->is_string()) w.name = it->get<std::string>();
        if (auto app = textOf(entry, "desktopFileName"); !app.empty()) w.appID = app;
        w.wmClass = textOf(entry, "resourceClass");
        w.wmInstance = textOf(entry, "resourceName");
        w.subrole = entry.value("dialog", false) ? "AXDialog" : "AXStandardWindow";
        w.frame = rectOf(entry, "frame");
        w.minimized = entry.value("minimized", false);
        w.viewable = entry.value("shown", false);
        f.stacking = number(entry, "stacking");
        if (entry.value("active", false)) table.active = id;
        found.push_back(std::move(f));
    }
    // KWin counts its stacking from the bottom.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.stacking > b.stacking; });
    for (auto& f : found) table.windows.push_back(std::move(f.window));
    if (auto screens = report.find("screens"); screens != report.end() && screens->is_array()) {
        for (const auto& screen : *screens) {
            if (!screen.is_object()) continue;
            const Rect frame = rectOf(screen, "geometry");
            // A width or height that is missing or not a number reads as 0, so such a screen is
            // left out.
            if (frame.width <= 0 || frame.height <= 0) continue;
            table.monitors.push_back(DesktopMonitor{textOf(screen, "name"), frame, workAreaOn(frame, rectOf(screen, "area"))});
        }
    }
    putOriginFirst(table.monitors);
    // Replaces the whole map, which drops the windows that are gone.
    ids_ = std::move(ids);
    return table;
}

// Sends `request` for one window, adding its KWin id. True means that the script found the window
// and carried out the assignment; KWin may still have settled on something else, such as a
// different size, which only a new read shows.
bool KWinScripting::act(const DesktopWindow& window, json request) {
    std::lock_guard lock(mutex_);
    std::string uuid;
    // The map runs from KWin id to number, so the number has to be searched for. A window that the
    // last read did not list ends here without running a script.
    for (const auto& [known, id] : ids_) {
        if (id == window.id) uuid = known;
    }
    if (uuid.empty()) return false;
    request["id"] = uuid;
    const auto answer = run(request);
    if (!answer) return false;
    const json report = json::parse(*answer, nullptr, false);
    return report.is_object() && report.value("done", false);
}

// Moves, resizes or both. Whatever is not given stays out of the request, and the script then
// keeps the window's present value for it.
bool KWinScripting::setFrame(const DesktopWindow& window, std::optional<AXPoint> position, std::optional<AXSize> size) {
    json request{{"action", "frame"}};
    if (position) {
        request["x"] = std::round(position->x);
        request["y"] = std::round(position->y);
    }
    if (size) {
        // Rounded first, then raised to at least 1: a width of 0.3 rounds to 0 and is sent as 1,
        // while 640.6 is sent as 641.
        request["width"] = std::max(1.0, std::round(size->width));
        request["height"] = std::max(1.0, std::round(size->height));
    }
    return act(window, std::move(request));
}

bool KWinScripting::focus(const DesktopWindow& window) { return act(window, json{{"action", "focus"}}); }

bool KWinScripting::minimize(const DesktopWindow& window) { return act(window, json{{"action", "minimize"}}); }

bool KWinScripting::restore(const DesktopWindow& window) { return act(window, json{{"action", "restore"}}); }

}  // namespace brevanto
