// A stand-in call window: an X11 window with a title and its pid, whose control tree is
// published on the accessibility bus the way the real app's toolkit publishes it, once the
// desktop's accessibility is on. Presses are journalled one line each ("press <name>") and
// change the tree as the app would (mute and unmute, hand up and down, a reactions panel, a
// leave confirmation). SIGUSR1 makes it hang: it stops answering but keeps its connections.
//
//   call_standin teams|zoom|meet TITLE WMCLASS JOURNAL
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Serves a small in-memory tree of controls over D-Bus from a single thread. main() maps the
// window, waits for accessibility, joins the accessibility bus, builds the tree and registers it,
// then loops over bus and X events. Each incoming call reaches handle(), which finds the node by
// object path and answers from its current fields. A DoAction goes through press(), which edits
// names or visibility in the same global map, so the next read shows the change. The unique bus
// name must be known before the tree is registered, since references to nodes carry it.
constexpr std::uint32_t kRoleApplication = 75;
constexpr std::uint32_t kRoleFrame = 23;
constexpr std::uint32_t kRolePanel = 39;
constexpr std::uint32_t kRolePushButton = 43;
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";

// Written by the signal handler and read by the main loop, hence the type that the language allows
// for that.
volatile std::sig_atomic_t hang = 0;

// Links to parent and children are object paths, looked up in nodes when needed. Clearing visible
// only drops the node from its parent's child lists; a call sent straight to its path is still
// answered.
struct Node {
    std::string path;
    std::uint32_t role = kRolePanel;
    std::string name;
    std::string description;
    std::string domID;
    std::string parent;
    std::vector<std::string> children;
    bool visible = true;
    std::function<void()> press;
};

// Keyed by object path. Nothing is erased, and a std::map keeps references valid across inserts,
// so the Node references held in build() and handle() stay good.
std::map<std::string, Node> nodes;
std::string journal;
int counter = 0;

// Links the new node both ways and returns the stored copy, not the local one. The parent must
// already be in the map, or nodes[parent] would create a blank one. Paths count up from
// /standin/1: for zoom the window is 1, the toolbar 2, "Mute All" 3 and "Mute" 4.
Node& add(const std::string& parent, std::uint32_t role, const std::string& name, const std::string& domID = {},
          std::function<void()> press = {}) {
    const std::string path = "/standin/" + std::to_string(++counter);
    Node node{path, role, name, {}, domID, parent, {}, true, std::move(press)};
    nodes[parent].children.push_back(path);
    return nodes[path] = std::move(node);
}

void note(const std::string& line) {
    // Opened and closed for each line, so a reader of the journal sees a press at once and not
    // when a buffer fills.
    if (FILE* f = std::fopen(journal.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Direct children that are visible, in the order they were added. ChildCount, GetChildren and
// GetChildAtIndex all use this list, so their counts and indexes agree.
std::vector<std::string> shown(const Node& node) {
    std::vector<std::string> out;
    for (const auto& child : node.children) {
        if (nodes.at(child).visible) out.push_back(child);
    }
    return out;
}

// The trees, as each app's table reads it; decoys that a loose match would press.
void build(const std::string& kind, const std::string& title) {
    // The root is stored directly because it has no parent to link to; its empty parent path
    // becomes the null reference in appendRef().
    nodes[kRoot] = Node{kRoot, kRoleApplication, "standin", {}, {}, "", {}, true, {}};
    Node& window = add(kRoot, kRoleFrame, title);
    const std::string w = window.path;
    if (kind == "teams") {
        Node& bar = add(w, kRolePanel, "Meeting controls");
        const std::string b = bar.path;
        // Comes before the real button and also begins with "Mute", so taking the first name with
        // that prefix would press the wrong one.
        add(b, kRolePushButton, "Mute notifications");
        add(b, kRolePushButton, "Mute (Ctrl+Shift+M)", "microphone-button");
        add(b, kRolePushButton, "Turn camera off (Ctrl+Shift+O)", "video-button");
        add(b, kRolePushButton, "Raise (Ctrl+Shift+K)", "raisehands-button");
        add(b, kRolePushButton, "Leave (Ctrl+Shift+H)", "hangup-button");
    } else if (kind == "zoom") {
        Node& bar = add(w, kRolePanel, "Toolbar");
        const std::string b = bar.path;
        add(b, kRolePushButton, "Mute All");
        add(b, kRolePushButton, "Mute");
        add(b, kRolePushButton, "Stop Video");
        Node& panel = add(w, kRolePanel, "Reactions panel");
        // A walk from the root cannot reach the hand button until a press on "Reactions" shows
        // this panel.
        panel.visible = false;
        const std::string p = panel.path;
        add(p, kRolePushButton, "\u270b Raise Hand");
        add(b, kRolePushButton, "Reactions");
        Node& dialog = add(w, kRolePanel, "Leave dialog");
        dialog.visible = false;
        const std::string d = dialog.path;
        // Placed ahead of "Leave Meeting", so a search that takes the dialog's first button ends
        // the meeting for everybody.
        add(d, kRolePushButton, "End Meeting for All");
        add(d, kRolePushButton, "Leave Meeting");
        add(b, kRolePushButton, "Leave");
    } else {
        // Any kind other than teams or zoom gets this tree.
        Node& page = add(w, kRolePanel, "Meet page");
        const std::string g = page.path;
        add(g, kRolePushButton, "Leave call");
        add(g, kRolePushButton, "Turn off microphone (ctrl + d)");
        add(g, kRolePushButton, "Turn off camera (ctrl + e)");
        add(g, kRolePushButton, "Raise hand (ctrl + alt + h)");
    }
}

// What a press does to the tree, by the button's name at that moment.
void press(Node& node) {
    // Journalled before the name changes, so muting is recorded as "press Mute" and not "press
    // Unmute".
    note("press " + node.name);
    // Replaces a leading a with b and keeps the rest: "Mute (Ctrl+Shift+M)" becomes "Unmute
    // (Ctrl+Shift+M)". Returns false and changes nothing when the name does not start with a.
    const auto swap = [&](const char* a, const char* b) {
        if (node.name.rfind(a, 0) == 0) {
            node.name = b + node.name.substr(std::strlen(a));
            return true;
        }
        return false;
    };
    // The second swap runs only if the first did not match; running both would turn a fresh
    // "Unmute (" straight back.
    if (swap("Mute (", "Unmute (") || swap("Unmute (", "Mute (")) return;
    // Compared whole, so "Mute All" is journalled but changes nothing.
    if (node.name == "Mute") return void(node.name = "Unmute");
    if (node.name == "Unmute") return void(node.name = "Mute");
    if (swap("Turn off microphone", "Turn on microphone") || swap("Turn on microphone", "Turn off microphone")) return;
    if (swap("Raise hand", "Lower hand") || swap("Lower hand", "Raise hand")) return;
    if (swap("\u270b Raise Hand", "\u270b Lower Hand") || swap("\u270b Lower Hand", "\u270b Raise Hand")) return;
    // These presses only reveal; no press hides the panel or dialog again. "Leave Meeting" differs
    // from "Leave" and so leaves the tree alone.
    for (auto& [path, other] : nodes) {
        if (node.name == "Reactions" && other.name == "Reactions panel") other.visible = true;
        if (node.name == "Leave" && other.name == "Leave dialog") other.visible = true;
    }
}

// Creates the return message, lets fill append the body and sends it only if fill succeeded. The
// message is released on both paths, and a negative result goes back to sd-bus as the handler's
// failure.
int reply(sd_bus_message* m, const std::function<int(sd_bus_message*)>& fill) {
    sd_bus_message* r = nullptr;
    int e = sd_bus_message_new_method_return(m, &r);
    if (e < 0) return e;
    if ((e = fill(r)) >= 0) e = sd_bus_send(nullptr, r, nullptr);
    sd_bus_message_unref(r);
    return e;
}

std::string unique;

// A reference is the pair of bus name and object path. An empty path gives the null reference,
// used for the root's parent and for an index out of range.
int appendRef(sd_bus_message* r, const std::string& path) {
    if (path.empty()) return sd_bus_message_append(r, "(so)", "", "/org/a11y/atspi/null");
    return sd_bus_message_append(r, "(so)", unique.c_str(), path.c_str());
}

// Appends the value as a variant. For an unknown name it appends nothing and returns -ENOENT,
// which lets the caller still write a value of its own.
int property(sd_bus_message* r, const Node& node, const std::string& name) {
    if (name == "Name") return sd_bus_message_append(r, "v", "s", node.name.c_str());
    if (name == "Description") return sd_bus_message_append(r, "v", "s", node.description.c_str());
    if (name == "AccessibleId") return sd_bus_message_append(r, "v", "s", "");
    if (name == "Locale") return sd_bus_message_append(r, "v", "s", "en_US");
    if (name == "ChildCount") return sd_bus_message_append(r, "v", "i", int(shown(node).size()));
    if (name == "NActions") return sd_bus_message_append(r, "v", "i", node.press || node.role == kRolePushButton ? 1 : 0);
    if (name == "ToolkitName") return sd_bus_message_append(r, "v", "s", "standin");
    if (name == "Version" || name == "AtspiVersion") return sd_bus_message_append(r, "v", "s", "2.1");
    if (name == "Id") return sd_bus_message_append(r, "v", "i", 0);
    if (name == "Parent") {
        // The variant is opened by hand so that appendRef() can write the pair inside it.
        int e = sd_bus_message_open_container(r, 'v', "(so)");
        if (e >= 0) e = appendRef(r, node.parent);
        if (e >= 0) e = sd_bus_message_close_container(r);
        return e;
    }
    return -ENOENT;
}

int handle(sd_bus_message* m, void*, sd_bus_error* error) {
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
    // Each getter may return null, for instance when a call names no interface, and a std::string
    // must not be built from null.
    const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    const std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    auto it = nodes.find(path);
    if (it == nodes.end()) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownObject", path.c_str());
    Node& node = it->second;
    if (iface == "org.freedesktop.DBus.Properties" && member == "Get") {
        const char* i = nullptr;
        const char* p = nullptr;
        if (sd_bus_message_read(m, "ss", &i, &p) < 0) return -EINVAL;
        const std::string name = p;
        return reply(m, [&](sd_bus_message* r) {
            const int e = property(r, node, name);
            // An unknown property is answered with an empty string instead of an error.
            return e == -ENOENT ? sd_bus_message_append(r, "v", "s", "") : e;
        });
    }
    if (iface == "org.freedesktop.DBus.Properties" && member == "Set") return reply(m, [](sd_bus_message*) { return 0; });
    if (iface == "org.freedesktop.DBus.Properties" && member == "GetAll") {
        return reply(m, [&](sd_bus_message* r) {
            // Each step runs only while e is not negative, so the first error is kept to the end
            // and reply() then sends nothing.
            int e = sd_bus_message_open_container(r, 'a', "{sv}");
            for (const char* name : {"Name", "Description", "ChildCount"}) {
                if (e >= 0) e = sd_bus_message_open_container(r, 'e', "sv");
                if (e >= 0) e = sd_bus_message_append(r, "s", name);
                if (e >= 0) e = property(r, node, name);
                if (e >= 0) e = sd_bus_message_close_container(r);
            }
            return e >= 0 ? sd_bus_message_close_container(r) : e;
        });
    }
    // From here to the Action block the member name alone decides; the interface is not compared.
    if (member == "GetChildren") {
        return reply(m, [&](sd_bus_message* r) {
            int e = sd_bus_message_open_container(r, 'a', "(so)");
            for (const auto& child : shown(node)) {
                if (e >= 0) e = appendRef(r, child);
            }
            return e >= 0 ? sd_bus_message_close_container(r) : e;
        });
    }
    if (member == "GetChildAtIndex") {
        int index = 0;
        (void)sd_bus_message_read(m, "i", &index);
        const auto list = shown(node);
        return reply(m, [&](sd_bus_message* r) {
            // With three shown children, index 2 gives the last one and index 3 or -1 the null
            // reference.
            return appendRef(r, index >= 0 && std::size_t(index) < list.size() ? list[std::size_t(index)] : "");
        });
    }
    if (member == "GetRole") return reply(m, [&](sd_bus_message* r) { return sd_bus_message_append(r, "u", node.role); });
    if (member == "GetRoleName" || member == "GetLocalizedRoleName") {
        return reply(m, [&](sd_bus_message* r) {
            return sd_bus_message_append(r, "s", node.role == kRolePushButton ? "push button" : "panel");
        });
    }
    if (member == "GetState") {
        // enabled (8), sensitive (24), showing (25), visible (30)
        const std::uint32_t low = (1u << 8) | (1u << 24) | (1u << 25) | (1u << 30);
        // The state set travels as two 32-bit words, lowest bits first; the four bits make
        // 0x43000100 and the upper word is zero. Hidden nodes answer the same, as hiding works
        // through the child lists.
        return reply(m, [&](sd_bus_message* r) { return sd_bus_message_append(r, "au", 2, low, 0u); });
    }
    if (member == "GetAttributes") {
        return reply(m, [&](sd_bus_message* r) {
            // The id entry is present only for nodes built with a domID, which are four of the
            // teams buttons.
            if (node.domID.empty()) return sd_bus_message_append(r, "a{ss}", 1, "toolkit", "standin");
            return sd_bus_message_append(r, "a{ss}", 2, "toolkit", "standin", "id", node.domID.c_str());
        });
    }
    if (member == "GetInterfaces") {
        return reply(m, [&](sd_bus_message* r) {
            // Must agree with the role check on the Action block below, or a node would offer an
            // interface that it then refuses.
            if (node.role == kRolePushButton) {
                return sd_bus_message_append(r, "as", 2, "org.a11y.atspi.Accessible", "org.a11y.atspi.Action");
            }
            return sd_bus_message_append(r, "as", 1, "org.a11y.atspi.Accessible");
        });
    }
    if (member == "GetApplication") return reply(m, [&](sd_bus_message* r) { return appendRef(r, kRoot); });
    if (member == "GetIndexInParent") return reply(m, [&](sd_bus_message* r) { return sd_bus_message_append(r, "i", 0); });
    if (member == "GetRelationSet") {
        return reply(m, [&](sd_bus_message* r) { return sd_bus_message_append(r, "a(ua(so))", 0); });
    }
    if (iface == "org.a11y.atspi.Action" && node.role == kRolePushButton) {
        if (member == "GetActions") {
            return reply(m, [&](sd_bus_message* r) { return sd_bus_message_append(r, "a(sss)", 1, "click", "", ""); });
        }
        if (member == "GetName") return reply(m, [&](sd_bus_message* r) { return sd_bus_message_append(r, "s", "click"); });
        if (member == "DoAction") {
            // Pressed before the reply goes out, so a caller that has its answer can already read
            // the journal line and the new name.
            press(node);
            return reply(m, [&](sd_bus_message* r) { return sd_bus_message_append(r, "b", 1); });
        }
    }
    return sd_bus_error_setf(error, "org.freedesktop.DBus.Error.UnknownMethod", "%s.%s", iface.c_str(), member.c_str());
}

// A failed read counts as off, so main() keeps waiting while the accessibility service is not
// there yet. sd-bus stores a boolean in an int, hence the type of on.
bool accessibilityOn(sd_bus* session) {
    int on = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_trivial(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled",
                                              &error, 'b', &on);
    sd_bus_error_free(&error);
    return r >= 0 && on;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s teams|zoom|meet TITLE WMCLASS JOURNAL\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    journal = argv[4];
    // The handler only sets the flag; writing the journal is left to the loop, since stdio may not
    // be used in a signal handler.
    std::signal(SIGUSR1, [](int) { hang = 1; });

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 100, 100, 320, 200, 0,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, argv[2]);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(argv[2]), int(std::strlen(argv[2])));
    XClassHint hint{argv[3], argv[3]};
    XSetClassHint(display, window, &hint);
    // Xlib takes 32-bit property data as an array of long, even where long has 64 bits.
    const long pid = long(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    // Sends the queued requests now; the wait for accessibility below does not touch the X
    // connection and could hold the window back.
    XFlush(display);

    sd_bus* session = nullptr;
    if (sd_bus_open_user(&session) < 0) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    // As toolkits do: nothing is published until the desktop's accessibility is on.
    while (!accessibilityOn(session)) usleep(50000);

    sd_bus_message* answer = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const char* address = nullptr;
    if (sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error, &answer,
                           "") < 0 ||
        sd_bus_message_read(answer, "s", &address) < 0) {
        std::fprintf(stderr, "no accessibility bus: %s\n", error.message ? error.message : "?");
        return 1;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        std::fprintf(stderr, "cannot reach the accessibility bus\n");
        return 1;
    }
    // address points into this message, so it is released only after the bus has been started with
    // it.
    sd_bus_message_unref(answer);
    const char* name = nullptr;
    (void)sd_bus_get_unique_name(bus, &name);
    unique = name ? name : "";
    build(kind, argv[2]);
    if (sd_bus_add_fallback(bus, nullptr, "/", handle, nullptr) < 0) return 1;
    // Sent without waiting, because a blocking call would keep this process from answering
    // questions that the registry asks meanwhile. The reply is ignored.
    if (sd_bus_call_method_async(bus, nullptr, "org.a11y.atspi.Registry", kRoot, "org.a11y.atspi.Socket", "Embed",
                                 nullptr, nullptr, "(so)", unique.c_str(), kRoot) < 0) {
        return 1;
    }
    std::printf("ready %ld\n", pid);
    // Output to a pipe is buffered, so without the flush a waiting parent would not see the ready
    // line.
    std::fflush(stdout);

    for (;;) {
        // Looked at once per round, and poll() waits at most 100 ms, so an idle process notices
        // the signal within about that time.
        if (hang) {
            note("hung");
            // pause() returns after a handled signal, so it is repeated; the process stays alive
            // and its sockets stay open.
            for (;;) pause();
        }
        // Runs until nothing is left, since messages already read into sd-bus's queue would not
        // wake poll().
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        // The events are thrown away, but must be taken off the connection or poll() would return
        // at once every time.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        // sd-bus says which events it wants, which includes writing while output is still queued.
        pollfd fds[2] = {{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}, {ConnectionNumber(display), POLLIN, 0}};
        (void)poll(fds, 2, 100);
    }
}
