/*
 * Reads and presses other applications' interface elements by turning attribute requests into
 * D-Bus method calls and the replies back into values. A public call takes the mutex, `resolve`
 * turns a pid or node number into a bus name and object path, and `call` sends the message over a
 * connection opened on demand. Child lists are handed out as node numbers, which the tables in
 * `Impl` tie to their objects; apart from applications, an element therefore has to come from such
 * a list. A second connection, to the session bus, finds the accessibility bus and carries the
 * switch behind `assist`.
 */
#include "platform/linux/AtSpiAccessibility.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/SdBusPoll.h"

namespace brevanto {

namespace {

constexpr const char* kA11yBus = "org.a11y.Bus";
constexpr const char* kA11yBusPath = "/org/a11y/bus";
constexpr const char* kStatus = "org.a11y.Status";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The session bus answers at once or not at all.
constexpr std::uint64_t kSessionBoundUsec = 1000000;
// Past this many known elements the table starts again; elements held from before then read as
// gone.
constexpr std::size_t kMostElements = 200000;

// AT-SPI's role numbers (atspi-constants.h).
constexpr std::uint32_t kRoleDialog = 16;
constexpr std::uint32_t kRoleFrame = 23;
constexpr std::uint32_t kRolePushButton = 43;
constexpr std::uint32_t kRoleToggleButton = 62;
constexpr std::uint32_t kRoleWindow = 69;
// State bits.
constexpr std::uint32_t kStateEnabled = 8;
constexpr std::uint32_t kStateSensitive = 24;

using Bus = SdBusConnection;
using Message = SdBusMessage;

// One object on the accessibility bus.
struct Ref {
    // Name of the connection that owns the object; the pause after a timeout is kept per name, so
    // it covers all objects of that connection.
    std::string bus;
    std::string path;
    // The ordering lets `Ref` serve as the key of `nodeOf`.
    friend auto operator<=>(const Ref&, const Ref&) = default;
};

std::string roleName(std::uint32_t role) {
    switch (role) {
        case kRolePushButton:
        case kRoleToggleButton:
            return "AXButton";
        case kRoleFrame:
        case kRoleWindow:
        case kRoleDialog:
            return "AXWindow";
        default:
            return "AXUnknown";
    }
}

// The copy is lowered in place, so "Click" matches, but the whole name has to fit: "double click"
// does not. The lambda takes unsigned char because tolower is undefined for negative values.
bool isPressName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return name == "press" || name == "click" || name == "activate" || name == "toggle" || name == "push";
}

}  // namespace

// None of these methods locks: each expects the caller to hold `mutex`, which is not recursive, so
// locking again in here would deadlock. It stays held while a call waits for its answer, so other
// threads wait too.
struct AtSpiAccessibility::Impl {
    using Clock = std::chrono::steady_clock;

    std::string address;
    // Mutable so that the const `assisting` can lock it.
    mutable std::mutex mutex;
    Bus session;
    Bus bus;
    Clock::time_point nextConnect{};
    // The apps the registry lists, by pid.
    std::map<std::int32_t, Ref> apps;
    // Seconds by pid, as given to `setMessagingTimeout`.
    std::map<std::int32_t, double> timeouts;
    // By connection name: the time until which calls are refused without being sent.
    std::map<std::string, Clock::time_point> hungUntil;
    // Node number to pid and object; `nodeOf` is the way back. The two are filled and cleared
    // together, or an object could keep a number that no longer resolves.
    std::map<std::uint64_t, std::pair<std::int32_t, Ref>> nodes;
    std::map<Ref, std::uint64_t> nodeOf;
    // Goes on counting when the tables are cleared, so an old number cannot come to mean another
    // object.
    std::uint64_t nextNode = 1;
    bool turnedOn = false;

    sd_bus* sessionBus() {
        if (!session) {
            sd_bus* opened = sdBusOpen({}, DefaultBus::user);
            if (!opened) return nullptr;
            (void)sd_bus_set_method_call_timeout(opened, kSessionBoundUsec);
            session.reset(opened);
        }
        return session.get();
    }

    // The accessibility bus, connected now if need be; at most one try a second.
    sd_bus* a11y() {
        if (bus) return bus.get();
        const auto now = Clock::now();
        if (now < nextConnect) return nullptr;
        // Set before the attempt, so failures count as well. A connection made at 10.0 s and lost
        // at 10.3 s is not replaced before 11.0 s; one lost at 15 s is replaced at the next call.
        nextConnect = now + std::chrono::seconds(1);
        std::string where = address;
        if (where.empty()) {
            if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) where = env;
        }
        if (where.empty()) {
            sd_bus* s = sessionBus();
            if (!s) return nullptr;
            sd_bus_message* reply = nullptr;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            const int r = sd_bus_call_method(s, kA11yBus, kA11yBusPath, kA11yBus, "GetAddress", &error, &reply, "");
            sd_bus_error_free(&error);
            // `text` will point into the reply, which has to stay alive until the address is
            // copied into `where`.
            Message owned(reply);
            const char* text = nullptr;
            if (r < 0 || sd_bus_message_read(reply, "s", &text) < 0 || !text || !*text) return nullptr;
            where = text;
        }
        sd_bus* opened = sdBusOpen(where, DefaultBus::user);
        if (!opened) return nullptr;
        bus.reset(opened);
        return bus.get();
    }

    // The apps go with the connection, since their names belong to that bus; the next lookup asks
    // the registry again.
    void dropBus() {
        bus.reset();
        apps.clear();
    }

    std::uint64_t timeoutUsec(std::int32_t pid) const {
        auto it = timeouts.find(pid);
        const double seconds = it == timeouts.end() ? kDefaultTimeout : it->second;
        // 0.5 s gives 500000. The floor turns 0 into 1000 microseconds, because sd-bus takes a
        // timeout of 0 as a request for its own, much longer default.
        return std::uint64_t(std::max(0.001, seconds) * 1e6);
    }

    // One method call to an app's object; a negative errno, or the reply in `reply`.
    int call(std::int32_t pid, const Ref& ref, const char* interface, const char* member, Message& reply,
             const std::function<int(sd_bus_message*)>& append = {}) {
        sd_bus* b = a11y();
        if (!b) return -ENOTCONN;
        // During the pause the answer is the same -ETIMEDOUT as for a real timeout, so callers
        // need not tell them apart. The first call after the pause removes the entry and is sent
        // normally.
        if (auto it = hungUntil.find(ref.bus); it != hungUntil.end()) {
            if (Clock::now() < it->second) return -ETIMEDOUT;
            hungUntil.erase(it);
        }
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(b, &message, ref.bus.c_str(), ref.path.c_str(), interface, member);
        if (r < 0) return r;
        // Owns the message from here on, so every return below releases it.
        Message owned(message);
        if (append && (r = append(message)) < 0) return r;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* answer = nullptr;
        r = sd_bus_call(b, message, timeoutUsec(pid), &error, &answer);
        sd_bus_error_free(&error);
        // Null when the call failed; callers read `reply` only after a result that is not
        // negative.
        reply.reset(answer);
        // Whatever else arrived meanwhile is answered or dropped, so nothing piles up.
        while (bus && sd_bus_process(b, nullptr) > 0) {
        }
        // Only a timeout starts the pause, 5.0 s becoming 5000 ms. A lost connection is dropped so
        // that a later call connects anew, and an ordinary error reply changes no state.
        if (r == -ETIMEDOUT) {
            hungUntil[ref.bus] = Clock::now() + std::chrono::milliseconds(std::int64_t(kHungPause * 1000));
        } else if (r == -ECONNRESET || r == -ENOTCONN) {
            dropBus();
        }
        return r;
    }

    // Fetches one string property of the Accessible interface. The value arrives inside a variant,
    // which must be entered before the string can be read; a variant of another type gives a
    // negative result.
    int property(std::int32_t pid, const Ref& ref, const char* name, std::string& out) {
        Message reply;
        int r = call(pid, ref, kProperties, "Get", reply,
                     [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kAccessible, name); });
        if (r < 0) return r;
        const char* text = nullptr;
        if ((r = sd_bus_message_enter_container(reply.get(), 'v', "s")) < 0) return r;
        if ((r = sd_bus_message_read(reply.get(), "s", &text)) < 0) return r;
        out = text ? text : "";
        return 0;
    }

    int children(std::int32_t pid, const Ref& ref, std::vector<Ref>& out) {
        Message reply;
        int r = call(pid, ref, kAccessible, "GetChildren", reply);
        if (r < 0) return r;
        if ((r = sd_bus_message_enter_container(reply.get(), 'a', "(so)")) < 0) return r;
        // Entering gives a positive number for a struct, 0 at the end of the array and a negative
        // errno for a bad message, hence the second look at `r` after the loop.
        while ((r = sd_bus_message_enter_container(reply.get(), 'r', "so")) > 0) {
            const char* name = nullptr;
            const char* path = nullptr;
            if ((r = sd_bus_message_read(reply.get(), "so", &name, &path)) < 0) return r;
            (void)sd_bus_message_exit_container(reply.get());
            // The null path stands for no object, so such an entry is left out.
            if (!name || !path || std::string_view(path) == kNullPath) continue;
            // Past the limit, entries are still read but not kept, so a long list ends normally
            // and not as an error.
            if (out.size() < std::size_t(kLongestChildList)) out.push_back({name, path});
        }
        return r < 0 ? r : 0;
    }

    // The registry's apps, their pids asked of the bus.
    void listApps() {
        apps.clear();
        sd_bus* b = a11y();
        if (!b) return;
        std::vector<Ref> list;
        // Pid 0 stands for the registry itself, which gets the default timeout unless one was set
        // for pid 0.
        if (children(0, Ref{kRegistry, kRootPath}, list) < 0) return;
        for (const auto& app : list) {
            sd_bus_creds* creds = nullptr;
            // An app may quit between the list and this question; it is passed over and the rest
            // are still listed.
            if (sd_bus_get_name_creds(b, app.bus.c_str(), SD_BUS_CREDS_PID, &creds) < 0) continue;
            pid_t pid = 0;
            // When two connections share a pid, emplace keeps the one listed first.
            if (sd_bus_creds_get_pid(creds, &pid) >= 0 && pid > 0) apps.emplace(std::int32_t(pid), app);
            sd_bus_creds_unref(creds);
        }
    }

    // A known pid is answered from the cache. A miss lists everything again, so an unknown pid
    // costs a registry call and one question per listed app each time.
    std::optional<Ref> appRef(std::int32_t pid) {
        if (auto it = apps.find(pid); it != apps.end()) return it->second;
        listApps();
        if (auto it = apps.find(pid); it != apps.end()) return it->second;
        return std::nullopt;
    }

    std::optional<Ref> resolve(const AXElement& element) {
        if (element.isApplication()) return appRef(element.pid);
        auto it = nodes.find(element.node);
        // The pid must match as well, so a node number combined with another app's pid does not
        // resolve.
        if (it == nodes.end() || it->second.first != element.pid) return std::nullopt;
        return it->second.second;
    }

    // Gives an object its existing number or the next free one, so reading the same list twice
    // yields the same elements unless the tables were cleared in between.
    AXElement elementOf(std::int32_t pid, const Ref& ref) {
        if (auto it = nodeOf.find(ref); it != nodeOf.end()) return AXElement{pid, it->second};
        if (nodes.size() >= kMostElements) {
            nodes.clear();
            nodeOf.clear();
        }
        const std::uint64_t node = nextNode++;
        nodes.emplace(node, std::make_pair(pid, ref));
        nodeOf.emplace(ref, node);
        return AXElement{pid, node};
    }

    // The first two mean that the app could not be asked just now; other errors become a plain
    // failure.
    static int code(int r) {
        if (r == -ETIMEDOUT) return axerror::cannotComplete;
        if (r == -ENOTCONN) return axerror::cannotComplete;
        return axerror::failure;
    }

    // Sets `value` only once the whole list has been read; after an error it is unchanged.
    int elementList(const AXElement& element, const Ref& ref, AXValue& value) {
        std::vector<Ref> list;
        if (const int r = children(element.pid, ref, list); r < 0) {
            // An app whose pid has moved to another connection is listed again next time.
            if (element.isApplication()) apps.erase(element.pid);
            return code(r);
        }
        std::vector<AXElement> out;
        out.reserve(list.size());
        for (const auto& child : list) out.push_back(elementOf(element.pid, child));
        value = std::move(out);
        return axerror::success;
    }

    // Returns an axerror code and sets `value` only on success. Resolving comes first, so a stale
    // element gives invalidUIElement even for an unknown attribute name.
    int copy(const AXElement& element, const std::string& attribute, AXValue& value) {
        auto ref = resolve(element);
        if (!ref) return axerror::invalidUIElement;
        const std::int32_t pid = element.pid;
        if (attribute == "AXWindows") {
            if (!element.isApplication()) return axerror::attributeUnsupported;
            return elementList(element, *ref, value);
        }
        if (attribute == "AXChildren") return elementList(element, *ref, value);
        if (attribute == "AXTitle" || attribute == "AXDescription" || attribute == "AXIdentifier") {
            const char* name = attribute == "AXTitle" ? "Name"
                               : attribute == "AXDescription" ? "Description"
                                                              : "AccessibleId";
            std::string text;
            if (const int r = property(pid, *ref, name, text); r < 0) return code(r);
            value = std::move(text);
            return axerror::success;
        }
        if (attribute == "AXRole") {
            Message reply;
            std::uint32_t role = 0;
            if (const int r = call(pid, *ref, kAccessible, "GetRole", reply); r < 0) return code(r);
            if (sd_bus_message_read(reply.get(), "u", &role) < 0) return axerror::failure;
            value = roleName(role);
            return axerror::success;
        }
        if (attribute == "AXEnabled") {
            Message reply;
            if (const int r = call(pid, *ref, kAccessible, "GetState", reply); r < 0) return code(r);
            const void* data = nullptr;
            std::size_t size = 0;
            // `data` points into the reply and `size` counts bytes, so one state word needs at
            // least 4.
            if (sd_bus_message_read_array(reply.get(), 'u', &data, &size) < 0 || size < sizeof(std::uint32_t)) {
                return axerror::failure;
            }
            const auto* words = static_cast<const std::uint32_t*>(data);
            // State n is bit n % 32 of word n / 32; 24 is bit 24 of word 0. A state beyond the
            // words received counts as unset, which keeps the read inside the array.
            const auto bit = [&](std::uint32_t n) {
                return n / 32 < size / sizeof(std::uint32_t) && (words[n / 32] >> (n % 32)) & 1u;
            };
            // Either state is enough: a first word of 0x01000000 has only bit 24 set and still
            // gives true.
            value = bit(kStateEnabled) || bit(kStateSensitive);
            return axerror::success;
        }
        if (attribute == "AXDOMIdentifier") {
            Message reply;
            if (const int r = call(pid, *ref, kAccessible, "GetAttributes", reply); r < 0) return code(r);
            if (sd_bus_message_enter_container(reply.get(), 'a', "{ss}") < 0) return axerror::failure;
            int r = 0;
            while ((r = sd_bus_message_enter_container(reply.get(), 'e', "ss")) > 0) {
                const char* key = nullptr;
                const char* text = nullptr;
                if (sd_bus_message_read(reply.get(), "ss", &key, &text) < 0) return axerror::failure;
                (void)sd_bus_message_exit_container(reply.get());
                if (key && text && std::string_view(key) == "id") {
                    value = std::string(text);
                    return axerror::success;
                }
            }
            return axerror::noValue;
        }
        return axerror::attributeUnsupported;
    }

    // Takes two calls: GetActions to find the position of a press action, then DoAction with that
    // position. The application object itself is refused.
    int press(const AXElement& element) {
        auto ref = resolve(element);
        if (!ref || element.isApplication()) return axerror::invalidUIElement;
        Message reply;
        if (const int r = call(element.pid, *ref, kAction, "GetActions", reply); r < 0) {
            // An object without the Action interface answers with an error, so a failure other
            // than a timeout is reported as having nothing to press.
            return r == -ETIMEDOUT ? axerror::cannotComplete : axerror::actionUnsupported;
        }
        if (sd_bus_message_enter_container(reply.get(), 'a', "(sss)") < 0) return axerror::failure;
        std::optional<std::int32_t> index;
        std::int32_t i = 0;
        while (sd_bus_message_enter_container(reply.get(), 'r', "sss") > 0) {
            const char* name = nullptr;
            const char* description = nullptr;
            const char* keys = nullptr;
            if (sd_bus_message_read(reply.get(), "sss", &name, &description, &keys) < 0) return axerror::failure;
            (void)sd_bus_message_exit_container(reply.get());
            // The first match wins. `i` counts the other actions too, because DoAction expects the
            // position in this list: for "focus", "click" it is 1.
            if (!index && name && isPressName(name)) index = i;
            ++i;
        }
        // Only an action that is a press: never the first one on a guess.
        if (!index) return axerror::actionUnsupported;
        Message done;
        if (const int r = call(element.pid, *ref, kAction, "DoAction", done,
                               [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", *index); });
            r < 0) {
            return code(r);
        }
        // sd-bus reads a D-Bus boolean into an int. An answer of false is a failure even though
        // the call went through.
        int pressed = 0;
        if (sd_bus_message_read(done.get(), "b", &pressed) < 0 || !pressed) return axerror::failure;
        return axerror::success;
    }

    // An empty result means the state could not be read, which `assist` does not take for off.
    std::optional<bool> enabled() {
        sd_bus* s = sessionBus();
        if (!s) return std::nullopt;
        int value = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_get_property_trivial(s, kA11yBus, kA11yBusPath, kStatus, "IsEnabled", &error, 'b', &value);
        sd_bus_error_free(&error);
        if (r < 0) return std::nullopt;
        return value != 0;
    }

    bool setEnabled(bool on) {
        sd_bus* s = sessionBus();
        if (!s) return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_set_property(s, kA11yBus, kA11yBusPath, kStatus, "IsEnabled", &error, "b", int(on));
        sd_bus_error_free(&error);
        return r >= 0;
    }
};

AtSpiAccessibility::AtSpiAccessibility(std::string address) : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(address);
}

// Has to be defined here, where `Impl` is complete, for the unique_ptr to destroy it.
AtSpiAccessibility::~AtSpiAccessibility() { assist(false); }

// Only the pid counts: the timeout holds for all elements of the app, from the next call on.
int AtSpiAccessibility::setMessagingTimeout(const AXElement& element, double seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->timeouts[element.pid] = seconds;
    return axerror::success;
}

int AtSpiAccessibility::copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) {
    std::lock_guard lock(impl_->mutex);
    return impl_->copy(element, attribute, value);
}

int AtSpiAccessibility::setAttribute(const AXElement&, const std::string&, const AXValue&) {
    return axerror::attributeUnsupported;
}

int AtSpiAccessibility::performAction(const AXElement& element, const std::string& action) {
    std::lock_guard lock(impl_->mutex);
    if (action != "AXPress") return axerror::actionUnsupported;
    return impl_->press(element);
}

void AtSpiAccessibility::assist(bool on) {
    std::lock_guard lock(impl_->mutex);
    // An empty result also differs from false, so the switch is made only when the state is known
    // to be off.
    if (on) {
        // A screen reader that has it on already keeps it; only a switch made here is undone.
        if (impl_->turnedOn || impl_->enabled() != false) return;
        // Stays false when the write fails, so a later `assist(true)` tries again and nothing is
        // undone in the meantime.
        impl_->turnedOn = impl_->setEnabled(true);
        return;
    }
    if (!impl_->turnedOn) return;
    (void)impl_->setEnabled(false);
    impl_->turnedOn = false;
}

bool AtSpiAccessibility::assisting() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->turnedOn;
}

}  // namespace brevanto
