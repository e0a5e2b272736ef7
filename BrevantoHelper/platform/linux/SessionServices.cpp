/*
 * Talks to logind on the system bus and to the desktop's screen saver on the session bus through
 * sd-bus. Each query or command opens a connection with connect, sends through callMethod, reads
 * the reply and drops both on return, so nothing but the bus addresses outlives a call. Failures
 * come back as a negative errno, as text that names the service, or as an empty result, depending
 * on the return type.
 */
#include "platform/linux/SessionServices.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/linux/SdBusPoll.h"

namespace brevanto {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
// In microseconds, so one second. It bounds each method call on its own, so lockSession, which
// makes two, can wait for two of them.
constexpr std::uint64_t kCallBoundUsec = 1000000;

using Bus = SdBusConnection;
using Reply = SdBusMessage;

// A connection to the system or the session bus, or to `address`; -errno in `error` when none.
Bus connect(const std::string& address, bool system, int& error) {
    sd_bus* bus = nullptr;
    // Both branches leave a started connection. The sd_bus_open functions start theirs, while an
    // explicit address needs the steps of the else branch.
    if (address.empty()) {
        error = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
        if (error < 0) return nullptr;
    } else {
        error = sd_bus_new(&bus);
        if (error < 0) return nullptr;
        // Address and client role have to be set before sd_bus_start. The client role makes sd-bus
        // say Hello to the bus daemon; without it the connection has no name there and calls to
        // services are not routed.
        if ((error = sd_bus_set_address(bus, address.c_str())) < 0 || (error = sd_bus_set_bus_client(bus, 1)) < 0 ||
            (error = sd_bus_start(bus)) < 0) {
            // No Bus owns the raw pointer yet, so this path has to release it by hand.
            sd_bus_flush_close_unref(bus);
            return nullptr;
        }
    }
    (void)sd_bus_set_method_call_timeout(bus, kCallBoundUsec);
    return Bus(bus);
}

// One method call's outcome: the reply, or the error as text and errno.
struct Call {
    // Owns the message that strings and descriptors read from it belong to, so those are usable
    // only while this Call lives.
    Reply reply;
    int code = 0;
    std::string error;

    // Success is judged by the reply, not by `code`, since sd-bus also returns positive numbers on
    // success.
    explicit operator bool() const { return reply != nullptr; }
};

// Picks the most telling text there is: the service's own message, then the D-Bus error name, then
// the errno text. `code` is negative, as sd-bus returns it, and is negated for strerror.
std::string describe(int code, const sd_bus_error& error) {
    if (error.message && *error.message) return error.message;
    if (error.name && *error.name) return error.name;
    return std::strerror(-code);
}

// Calls `member` with the arguments that `append` adds to the message.
template <typename Append>
Call callMethod(sd_bus* bus, const char* service, const char* path, const char* interface, const char* member,
                Append append) {
    // Errors from all three stages, building, appending and calling, end up in the same two
    // fields, so callers need a single check.
    Call call;
    sd_bus_message* message = nullptr;
    call.code = sd_bus_message_new_method_call(bus, &message, service, path, interface, member);
    if (call.code < 0) {
        call.error = std::strerror(-call.code);
        return call;
    }
    // Takes ownership at once, so the early return below and the normal end both release the
    // message. `append` only borrows it.
    Reply request(message);
    call.code = append(message);
    if (call.code < 0) {
        call.error = std::strerror(-call.code);
        return call;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    call.code = sd_bus_call(bus, message, kCallBoundUsec, &error, &reply);
    if (call.code < 0) {
        // describe copies the text into a std::string, which has to happen before
        // sd_bus_error_free releases it.
        call.error = describe(call.code, error);
    } else {
        call.reply.reset(reply);
    }
    sd_bus_error_free(&error);
    return call;
}

int noArguments(sd_bus_message*) { return 0; }

}  // namespace

// Sends the four strings in the order Inhibit expects and turns the reply into a descriptor that
// outlives this function. The result is either a descriptor of 3 or more, or a negative errno.
int SessionServices::inhibit(const std::string& what, const std::string& who, const std::string& why,
                             const std::string& mode) const {
    int code = 0;
    Bus bus = connect(buses_.system, true, code);
    if (!bus) return code;
    Call call = callMethod(bus.get(), kLogind, kLogindPath, kManager, "Inhibit", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ssss", what.c_str(), who.c_str(), why.c_str(), mode.c_str());
    });
    // The fallback keeps the result negative even if there were no reply and no error code, so it
    // cannot be taken for a descriptor.
    if (!call) return call.code < 0 ? call.code : -EIO;
    int fd = -1;
    // "h" hands out the descriptor without giving it away: it still belongs to the reply.
    if ((code = sd_bus_message_read(call.reply.get(), "h", &fd)) < 0) return code;
    // The reply closes its descriptor with it: keep a copy of our own.
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // errno is read here before the destructors of the reply and the connection run, as their
    // cleanup could overwrite it.
    return kept < 0 ? -errno : kept;
}

// Two calls on one connection: the manager first maps this process to its session object, then
// Lock goes to that object's path.
ErrorText SessionServices::lockSession() const {
    int code = 0;
    Bus bus = connect(buses_.system, true, code);
    if (!bus) return std::string("logind: ") + std::strerror(-code);
    Call session = callMethod(bus.get(), kLogind, kLogindPath, kManager, "GetSessionByPID", [](sd_bus_message* m) {
        return sd_bus_message_append(m, "u", static_cast<std::uint32_t>(::getpid()));
    });
    if (!session) return "logind: " + session.error;
    const char* path = nullptr;
    // `path` points into the reply held by `session`, which therefore has to stay alive until the
    // Lock call has been sent.
    if ((code = sd_bus_message_read(session.reply.get(), "o", &path)) < 0) {
        return std::string("logind: ") + std::strerror(-code);
    }
    Call lock = callMethod(bus.get(), kLogind, path, kSession, "Lock", noArguments);
    if (!lock) return "logind: " + lock.error;
    return std::nullopt;
}

ErrorText SessionServices::suspend() const {
    int code = 0;
    Bus bus = connect(buses_.system, true, code);
    if (!bus) return std::string("logind: ") + std::strerror(-code);
    // The boolean argument is "interactive"; 0 tells logind not to ask for authorization, so a
    // missing permission comes back as an error.
    Call call = callMethod(bus.get(), kLogind, kLogindPath, kManager, "Suspend",
                           [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); });
    if (!call) return "logind: " + call.error;
    return std::nullopt;
}

ErrorText SessionServices::canSuspend() const {
    int code = 0;
    Bus bus = connect(buses_.system, true, code);
    if (!bus) return std::string("logind: ") + std::strerror(-code);
    Call call = callMethod(bus.get(), kLogind, kLogindPath, kManager, "CanSuspend", noArguments);
    if (!call) return "logind: " + call.error;
    const char* answer = nullptr;
    if ((code = sd_bus_message_read(call.reply.get(), "s", &answer)) < 0) {
        return std::string("logind: ") + std::strerror(-code);
    }
    // "challenge" would ask the user for a password, which nobody sees from a phone.
    if (std::strcmp(answer, "yes") == 0) return std::nullopt;
    // An answer of "no", for example, gives: this system cannot suspend (logind answers "no").
    return std::string("this system cannot suspend (logind answers \"") + answer + "\")";
}

// Three outcomes: true, false, or none when the connection, the call or the reading of the reply
// fails. Callers have to tell none apart from "not active".
std::optional<bool> SessionServices::screenSaverActive() const {
    int code = 0;
    Bus bus = connect(buses_.session, false, code);
    if (!bus) return std::nullopt;
    Call call = callMethod(bus.get(), kScreenSaver, kScreenSaverPath, kScreenSaver, "GetActive", noArguments);
    if (!call) return std::nullopt;
    // sd-bus stores a "b" as a four-byte int; passing the address of a C++ bool would overwrite
    // the memory next to it.
    int active = 0;
    if (sd_bus_message_read(call.reply.get(), "b", &active) < 0) return std::nullopt;
    return active != 0;
}

ErrorText SessionServices::setScreenSaverActive(bool active) const {
    int code = 0;
    Bus bus = connect(buses_.session, false, code);
    if (!bus) return std::string("org.freedesktop.ScreenSaver: ") + std::strerror(-code);
    Call call = callMethod(bus.get(), kScreenSaver, kScreenSaverPath, kScreenSaver, "SetActive",
                           [active](sd_bus_message* m) { return sd_bus_message_append(m, "b", active ? 1 : 0); });
    if (!call) return "org.freedesktop.ScreenSaver: " + call.error;
    return std::nullopt;
}

// Ping belongs to the standard Peer interface and changes nothing. An error reply counts as no
// answer, just as a timeout does.
bool SessionServices::logindAnswers() const {
    int code = 0;
    Bus bus = connect(buses_.system, true, code);
    if (!bus) return false;
    Call call = callMethod(bus.get(), kLogind, kLogindPath, "org.freedesktop.DBus.Peer", "Ping", noArguments);
    return static_cast<bool>(call);
}

// Asks for the actual state instead of a Ping, so a service that has the name but gives no
// GetActive answer counts as absent.
bool SessionServices::screenSaverAnswers() const { return screenSaverActive().has_value(); }

}  // namespace brevanto
