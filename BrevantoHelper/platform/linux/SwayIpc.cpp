/*
 * Speaks the i3 IPC protocol to sway over a Unix socket, to list windows and outputs and to move,
 * focus, hide and show windows. exchange does one request and its answer; read feeds two answers
 * to table, which walks the container tree and sorts the windows front to back. The window
 * operations build a command and send it through run. mutex_ guards the socket as well as the
 * notes on which windows float and which were tiled before hiding. Those notes come from read and
 * are updated by the operations, so an operation on a window not yet read falls back to defaults.
 */
#include "platform/linux/SwayIpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

namespace brevanto {

namespace {

using nlohmann::json;

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// Six magic bytes, a 32-bit payload length and a 32-bit message type: 14 bytes.
constexpr std::size_t kHeader = sizeof kMagic + 8;
constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kGetOutputs = 3;
constexpr std::uint32_t kGetTree = 4;
constexpr std::uint32_t kGetVersion = 7;
// Limits each single wait for the socket, not a whole exchange: every arriving piece starts a new
// wait.
constexpr int kTimeoutMs = 2000;
// A tree of thousands of windows stays far below this; more is not an answer we read.
constexpr std::uint32_t kLongestAnswer = 64u << 20;

// Waits for the socket to be ready for `events`; false on timeout or error.
bool ready(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, kTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        // poll also reports errors and hang-ups that were not asked for; when those come alone the
        // socket counts as not ready.
        return n > 0 && (p.revents & events) != 0;
    }
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        if (!ready(fd, POLLOUT)) return false;
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes or fails; the peer closing early shows as a recv of 0. A size of 0
// succeeds without touching the socket, which an empty payload relies on.
bool receiveAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        if (!ready(fd, POLLIN)) return false;
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

double number(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Missing or malformed rectangles come back as all zeros, and a missing field as 0, so callers
// need no checks of their own.
Rect rectOf(const json& node, const char* key) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_object()) return {};
    return Rect{number(*it, "x"), number(*it, "y"), number(*it, "width"), number(*it, "height")};
}

std::string textOf(const json& node, const char* key) {
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference, not a copy, so it is valid only as long as `node` is. The shared empty
// array lets callers loop over a missing list.
const json& children(const json& node, const char* key) {
    static const json none = json::array();
    auto it = node.find(key);
    return it != node.end() && it->is_array() ? *it : none;
}

// Sway's commands get whole pixels; to_string on the double itself would write "12.000000".
std::string whole(double v) { return std::to_string(std::llround(v)); }

// Gathers the windows of one tree in a depth-first walk. shownWorkspaces has to be filled before
// visit starts, because add ranks windows by it.
struct Walk {
    struct Found {
        DesktopWindow window;
        int rank = 0;  // 0 focused, 1 shown floating, 2 shown tiled, 3 other workspaces, 4 scratchpad
        long order = 0;
        bool floating = false;
    };
    std::set<std::string> shownWorkspaces;
    // Rectangles by workspace name, filled during the walk and read afterwards for each output's
    // work area. The scratchpad is left out.
    std::map<std::string, Rect> workspaceAreas;
    std::vector<Found> found;
    long seen = 0;

    // A view: a container with a process or an app id and nothing inside.
    static bool isView(const json& node) {
        // Containers that hold others are excluded, so a split or tabbed container is not listed
        // as a window beside its contents.
        return (node.contains("pid") || node.contains("app_id")) && children(node, "nodes").empty() &&
               children(node, "floating_nodes").empty();
    }

    // Passes down what a window cannot tell from its own node: the layout of its direct parent,
    // its workspace, and whether it is in the scratchpad or floating. These are set per branch, so
    // siblings do not affect each other.
    void visit(const json& node, const std::string& parentLayout, const std::string& workspace, bool scratchpad,
               bool floating) {
        if (!node.is_object()) return;
        const std::string type = textOf(node, "type");
        std::string inWorkspace = workspace;
        if (type == "workspace") {
            inWorkspace = textOf(node, "name");
            // This is the name of the hidden workspace that holds the scratchpad's windows.
            scratchpad = inWorkspace == "__i3_scratch";
            if (!scratchpad) workspaceAreas.emplace(inWorkspace, rectOf(node, "rect"));
        }
        if ((type == "con" || type == "floating_con") && isView(node)) {
            add(node, parentLayout, inWorkspace, scratchpad, floating || type == "floating_con");
            return;
        }
        const std::string layout = textOf(node, "layout");
        for (const auto& child : children(node, "nodes")) visit(child, layout, inWorkspace, scratchpad, floating);
        // Everything below a floating container counts as floating, including windows tiled inside
        // it, since the flag is handed on unchanged.
        for (const auto& child : children(node, "floating_nodes")) visit(child, layout, inWorkspace, scratchpad, true);
    }

    void add(const json& node, const std::string& parentLayout, const std::string& workspace, bool scratchpad,
             bool floating) {
        Found f;
        f.floating = floating;
        f.order = seen++;
        DesktopWindow& w = f.window;
        const auto id = node.find("id");
        // Window ids are 32 bits wide here. A node whose id is missing, negative or larger is
        // dropped rather than cut down to an id that could belong to another window.
        if (id == node.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX) return;
        w.id = id->get<std::uint32_t>();
        w.pid = static_cast<std::int32_t>(number(node, "pid"));
        if (auto app = textOf(node, "app_id"); !app.empty()) w.appID = app;
        if (auto it = node.find("name"); it != node.end() && it->is_string()) w.name = it->get<std::string>();
        if (auto props = node.find("window_properties"); props != node.end() && props->is_object()) {
            w.wmClass = textOf(*props, "class");
            w.wmInstance = textOf(*props, "instance");
        }
        w.subrole = "AXStandardWindow";
        w.minimized = scratchpad;
        auto visible = node.find("visible");
        w.viewable = visible != node.end() && visible->is_boolean() && visible->get<bool>();
        // The rectangle leaves out the title bar, which the frame holds. Tabs and stacks draw
        // theirs in the parent, above all of them.
        const Rect rect = rectOf(node, "rect");
        const Rect deco = rectOf(node, "deco_rect");
        w.frame = rect;
        // With a rectangle at y 130 and height 570 under a 30 pixel title bar, the frame becomes y
        // 100 and height 600.
        if (deco.height > 0 && parentLayout != "tabbed" && parentLayout != "stacked") {
            w.frame.y -= deco.height;
            w.frame.height += deco.height;
        }
        const Rect content = rectOf(node, "window_rect");
        // window_rect is relative to the rectangle, so the title bar added above is added here
        // too. The extents are left, right, top and bottom. With the frame above, 800 wide, and
        // contents at x 2, y 0 of 796 by 568, they are 2, 2, 30 and 600 - 30 - 568 = 2.
        const double top = content.y + (rect.y - w.frame.y);
        w.extents[0] = std::max<std::int64_t>(0, std::llround(content.x));
        w.extents[1] = std::max<std::int64_t>(0, std::llround(w.frame.width - content.x - content.width));
        w.extents[2] = std::max<std::int64_t>(0, std::llround(top));
        w.extents[3] = std::max<std::int64_t>(0, std::llround(w.frame.height - top - content.height));
        auto focused = node.find("focused");
        const bool isFocused = focused != node.end() && focused->is_boolean() && focused->get<bool>();
        const bool shown = !scratchpad && shownWorkspaces.count(workspace) != 0;
        // The tests run in order of priority: focus wins over everything, and the scratchpad over
        // the workspace. Only windows on a shown workspace are told apart by floating.
        f.rank = isFocused ? 0 : scratchpad ? 4 : !shown ? 3 : floating ? 1 : 2;
        // Later floating windows lie above earlier ones.
        if (f.rank == 1) f.order = -f.order;
        found.push_back(std::move(f));
    }
};

}  // namespace

// Works from its arguments alone and needs neither the socket nor the lock. `floating` may be
// null; otherwise it receives one entry per listed window.
WindowTable SwayIpc::table(const json& tree, const json& outputs, std::map<std::uint32_t, bool>* floating) {
    Walk walk;
    struct Output {
        std::string name;
        Rect frame;
        std::string workspace;
    };
    std::vector<Output> on;
    if (outputs.is_array()) {
        for (const auto& output : outputs) {
            if (!output.is_object()) continue;
            auto active = output.find("active");
            // Only an explicit false drops an output; one without the field is kept.
            if (active != output.end() && active->is_boolean() && !active->get<bool>()) continue;
            Output o{textOf(output, "name"), rectOf(output, "rect"), textOf(output, "current_workspace")};
            if (o.frame.width <= 0 || o.frame.height <= 0) continue;
            // Has to happen before the walk below. Outputs skipped above add no workspace, so
            // windows there rank as being on another workspace.
            walk.shownWorkspaces.insert(o.workspace);
            on.push_back(std::move(o));
        }
    }
    walk.visit(tree, "", "", false, false);

    WindowTable table;
    table.managed = true;
    // Lower pairs come first, which puts the front window at the start. Shown floating windows met
    // as number 5 and 7 carry -5 and -7, so the later one sorts ahead.
    std::stable_sort(walk.found.begin(), walk.found.end(), [](const Walk::Found& a, const Walk::Found& b) {
        return std::pair(a.rank, a.order) < std::pair(b.rank, b.order);
    });
    for (auto& f : walk.found) {
        if (f.rank == 0) table.active = f.window.id;
        if (floating) (*floating)[f.window.id] = f.floating;
        // The window is moved out here, so its id has to be used before this line.
        table.windows.push_back(std::move(f.window));
    }
    for (const auto& o : on) {
        std::optional<Rect> area;
        // The area stays empty when the tree had no workspace of that name.
        if (auto it = walk.workspaceAreas.find(o.workspace); it != walk.workspaceAreas.end()) area = it->second;
        table.monitors.push_back(DesktopMonitor{o.name, o.frame, workAreaOn(o.frame, area)});
    }
    // Every frame the window control sees is relative to the first.
    putOriginFirst(table.monitors);
    return table;
}

SwayIpc::SwayIpc(std::string socketPath) : path_(std::move(socketPath)) {}

SwayIpc::~SwayIpc() {
    if (fd_ >= 0) ::close(fd_);
}

// The constructor opens nothing; asking for the version opens the socket and proves that something
// there speaks the protocol. The version itself is not looked at.
std::shared_ptr<SwayIpc> SwayIpc::connect(const std::string& socketPath) {
    if (socketPath.empty()) return nullptr;
    std::shared_ptr<SwayIpc> ipc(new SwayIpc(socketPath));
    const auto version = ipc->exchange(kGetVersion, "");
    if (!version) return nullptr;
    return ipc;
}

int SwayIpc::open() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating null have to fit into sun_path; a longer one is refused rather
    // than cut to a different path.
    if (path_.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> SwayIpc::exchange(std::uint32_t type, const std::string& payload) {
    // Held for the whole round trip, so that two threads cannot mix their messages or take each
    // other's answers. The callers here let go of mutex_ before they call.
    std::lock_guard lock(mutex_);
    if (payload.size() > kLongestAnswer) return std::nullopt;
    std::string message(kMagic, sizeof kMagic);
    // The size check above makes this cast lossless. Length and type go out in the machine's own
    // byte order, as the protocol wants.
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message += payload;
    // A connection that broke since the last message is opened again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0) fd_ = open();
        if (fd_ < 0) return std::nullopt;
        char header[kHeader];
        std::uint32_t size = 0, answered = 0;
        bool ok = sendAll(fd_, message.data(), message.size()) && receiveAll(fd_, header, kHeader) &&
                  std::memcmp(header, kMagic, sizeof kMagic) == 0;
        if (ok) {
            // Copied because the length starts at byte 6 of the header, which is not aligned for a
            // 32-bit read.
            std::memcpy(&size, header + sizeof kMagic, 4);
            std::memcpy(&answered, header + sizeof kMagic + 4, 4);
            // Checked before the answer's memory is allocated. An answer repeats the type of its
            // request, so another type means the stream is out of step and the connection is
            // dropped.
            ok = size <= kLongestAnswer && answered == type;
        }
        std::string answer(ok ? size : 0, '\0');
        if (ok && receiveAll(fd_, answer.data(), answer.size())) return answer;
        ::close(fd_);
        // Marks the socket as gone, so the next attempt or the next exchange opens a new one.
        fd_ = -1;
        // Sent but not answered: a second try could run a command twice.
        if (type == kRunCommand && attempt == 0 && ok) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<WindowTable> SwayIpc::read() {
    const auto tree = exchange(kGetTree, "");
    const auto outputs = tree ? exchange(kGetOutputs, "") : std::nullopt;
    if (!tree || !outputs) return std::nullopt;
    // With exceptions turned off, bad JSON gives a discarded value, which is neither object nor
    // array and so fails the check below.
    const json treeJson = json::parse(*tree, nullptr, false);
    const json outputsJson = json::parse(*outputs, nullptr, false);
    if (!treeJson.is_object() || !outputsJson.is_array()) return std::nullopt;
    std::map<std::uint32_t, bool> floating;
    WindowTable result = table(treeJson, outputsJson, &floating);
    std::lock_guard lock(mutex_);
    // Replaces the old notes as a whole, and has to come before the clean-up, which looks up each
    // hidden window in the new map.
    floating_ = std::move(floating);
    // Windows closed while in the scratchpad are forgotten.
    std::erase_if(tiledBeforeHiding_, [&](const auto& entry) { return floating_.count(entry.first) == 0; });
    return result;
}

// Sway answers with an array holding a result for each command in the list, and one failure makes
// the whole call false. Commands before the failed one may already have taken effect.
bool SwayIpc::run(std::uint32_t id, const std::string& command) {
    const auto answer = exchange(kRunCommand, "[con_id=" + std::to_string(id) + "] " + command);
    if (!answer) return false;
    const json results = json::parse(*answer, nullptr, false);
    if (!results.is_array() || results.empty()) return false;
    for (const auto& result : results) {
        if (!result.is_object() || !result.value("success", false)) return false;
    }
    return true;
}

// Sizes and positions are the outer frame's, title bar included, as sway takes them for a
// floating window. Resizing keeps the centre: the frame is put back where it was.
bool SwayIpc::setFrame(const DesktopWindow& window, std::optional<AXPoint> position, std::optional<AXSize> size) {
    bool floating = false;
    {
        std::lock_guard lock(mutex_);
        auto it = floating_.find(window.id);
        floating = it != floating_.end() && it->second;
    }
    std::string command;
    // Commas keep the con_id criteria for the commands that follow; a semicolon would end them. A
    // window missing from floating_ is treated as tiled, and enabling floating twice does no harm.
    if (!floating) command = "floating enable, ";
    if (size) {
        command += "resize set width " + whole(std::max(1.0, size->width)) + " px height " +
                   whole(std::max(1.0, size->height)) + " px, ";
    }
    // Always sends a position. For a frame at 100, 50 and only a size of 800.4 by 600, a tiled
    // window gets "floating enable, resize set width 800 px height 600 px, move absolute position
    // 100 px 50 px".
    const AXPoint at = position.value_or(AXPoint{window.frame.x, window.frame.y});
    command += "move absolute position " + whole(at.x) + " px " + whole(at.y) + " px";
    if (!run(window.id, command)) return false;
    std::lock_guard lock(mutex_);
    // Noted right away, so a second setFrame before the next read knows the window floats.
    floating_[window.id] = true;
    return true;
}

bool SwayIpc::focus(const DesktopWindow& window) { return run(window.id, "focus"); }

bool SwayIpc::minimize(const DesktopWindow& window) {
    bool tiled = false;
    {
        std::lock_guard lock(mutex_);
        auto it = floating_.find(window.id);
        // Looked up before the move, while the note still describes the window's place on its
        // workspace. An unknown window counts as not tiled and would stay floating when restored.
        tiled = it != floating_.end() && !it->second;
    }
    if (!run(window.id, "move scratchpad")) return false;
    std::lock_guard lock(mutex_);
    tiledBeforeHiding_[window.id] = tiled;
    return true;
}

// The scratchpad shows a window floating: one that was tiled goes back into the tiling.
bool SwayIpc::restore(const DesktopWindow& window) {
    bool tiled = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = tiledBeforeHiding_.find(window.id); it != tiledBeforeHiding_.end()) {
            tiled = it->second;
            tiledBeforeHiding_.erase(it);
        }
    }
    // A window that minimize did not note, such as one the user put in the scratchpad, is just
    // shown and stays floating.
    return run(window.id, tiled ? "scratchpad show, floating disable" : "scratchpad show");
}

}  // namespace brevanto
