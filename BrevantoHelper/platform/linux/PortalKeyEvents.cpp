/*
 * Turns key events into D-Bus calls on the RemoteDesktop portal. connect() opens the bus, checks
 * that a keyboard is offered and installs both signal matches; start() then walks through
 * CreateSession, SelectDevices and Start, in that order. Each of these goes through
 * Connection::request(), which sends the call and pumps the bus until onResponse() has filed the
 * answer for that request's handle. After that, postKey() and postSystemDefined() send one
 * blocking call per event through notify(). The session handle, the bus and the set of held keys
 * are shared under mutex_, and drain() runs before they are used so that a closed session is
 * noticed first.
 */
#include "platform/linux/PortalKeyEvents.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "platform/linux/MacKeyCodes.h"
#include "platform/linux/SdBusPoll.h"

namespace brevanto {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// A bit in a mask: tested against the portal's AvailableDeviceTypes and sent back as the "types"
// option.
constexpr std::uint32_t kKeyboard = 1;
// Persist until the person revokes it: the token then restores the session at every start.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Bounds the reply to a single method call. The person's answer comes later, as a signal, and has
// its own longer wait.
constexpr std::uint64_t kCallBoundUsec = 5'000'000;
// The portal answers these at once; Start waits for the person in the desktop's dialog.
constexpr auto kSetUpWait = std::chrono::seconds(10);
constexpr auto kConsentWait = std::chrono::minutes(3);

constexpr std::int16_t kAuxControlButtons = 8;
constexpr int kKeyDown = 0x0A;
constexpr int kKeyUp = 0x0B;

// The XF86 audio keysyms by the Mac's media key type (16 play/pause, 17 next, 18 previous).
std::optional<int> mediaKeysym(int keyType) {
    switch (keyType) {
        case 16: return 0x1008FF14;  // XF86AudioPlay
        case 17: return 0x1008FF17;  // XF86AudioNext
        case 18: return 0x1008FF16;  // XF86AudioPrev
        default: return std::nullopt;
    }
}

// Any other code counts as a plain failure. Only kCancelled is remembered as a refusal, so a
// portal that merely failed may be asked again.
enum Response : std::uint32_t { kSuccess = 0, kCancelled = 1 };

struct Answer {
    // Starts as neither success nor cancelled, so an answer whose code was not read can't pass for
    // either.
    std::uint32_t response = 2;
    std::string sessionHandle;
    std::string restoreToken;
};

// Drops the reference on each early return; the sd-bus functions here return often.
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Reads a Response signal's "ua{sv}": the code, and the two texts this form uses.
int readAnswer(sd_bus_message* m, Answer& answer) {
    int r = sd_bus_message_read(m, "u", &answer.response);
    if (r < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    // Gives a positive number for an entry, 0 at the end of the array and a negative number on
    // error. The loop stops on both of the latter, and the check after it tells them apart.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        // The text read from the message is only borrowed from it, so the key is copied here and
        // the value below.
        const std::string name = key ? key : "";
        std::string* text = name == "session_handle" ? &answer.sessionHandle
                            : name == "restore_token" ? &answer.restoreToken
                                                      : nullptr;
        const char* contents = nullptr;
        char type = 0;
        // For a variant, `contents` is the signature of what it holds, which is needed to enter
        // it.
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        // session_handle is a text in the interface, an object path in some portals.
        if (text && contents && (std::string(contents) == "s" || std::string(contents) == "o")) {
            if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
            const char* value = nullptr;
            if ((r = sd_bus_message_read_basic(m, contents[0], &value)) < 0) return r;
            *text = value ? value : "";
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        // Leaving fails unless the entry was read to its end, which is why values of no interest
        // are skipped above rather than ignored.
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Appends the options dictionary: the request's handle token, then what `more` adds.
template <typename More>
int appendOptions(sd_bus_message* m, const std::string& handleToken, More more) {
    // `more` runs while the array is still open, and a negative result from it stops the message
    // from being built. An empty handle token leaves the "handle_token" entry out, as notify()
    // needs: its calls have no request to wait for.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    if (!handleToken.empty() && (r = sd_bus_message_append(m, "{sv}", "handle_token", "s", handleToken.c_str())) < 0) {
        return r;
    }
    if ((r = more(m)) < 0) return r;
    return sd_bus_message_close_container(m);
}

int nothingMore(sd_bus_message*) { return 0; }

}  // namespace

// The bus with all that lives as long as it does. sd-bus keeps this object's address as the data
// of both callbacks, so it must not move while the matches exist; it is held by unique_ptr for
// that reason.
struct PortalKeyEvents::Connection {
    sd_bus* bus = nullptr;
    sd_bus_slot* responses = nullptr;
    sd_bus_slot* closedSignal = nullptr;
    // Below 2, start() leaves out the options for persistence and restoring.
    std::uint32_t version = 1;
    std::string sessionHandle;
    // Set by onClosed() while the bus is being processed, and acted on later in drain().
    bool closed = false;
    unsigned tokens = 0;
    // Keyed by the request's object path. onResponse() puts answers in and waitFor() takes them
    // out.
    std::map<std::string, Answer> answers;

    // The matches go before the bus, so no callback can be handed an object that is being torn
    // down. The bus is null when connect() could not open it.
    ~Connection() {
        sd_bus_slot_unref(closedSignal);
        sd_bus_slot_unref(responses);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    // Runs inside sd_bus_process(), on whichever thread is pumping the bus. An answer that can't
    // be read is dropped, and the request waiting for it then runs into its time limit.
    static int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Connection*>(data);
        Answer answer;
        if (readAnswer(m, answer) >= 0) self->answers[sd_bus_message_get_path(m)] = std::move(answer);
        return 0;
    }
    static int onClosed(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Connection*>(data);
        const char* path = sd_bus_message_get_path(m);
        // The match has no path filter, so another session's Closed signal may arrive here too;
        // only this session's own path counts.
        if (path && path == self->sessionHandle) self->closed = true;
        return 0;
    }

    // The first token of process 4321 is "brevanto4321_1". The underscore keeps pid 12 with count
    // 34 apart from pid 123 with count 4.
    std::string nextToken() { return "brevanto" + std::to_string(::getpid()) + "_" + std::to_string(++tokens); }

    // Calls a portal method that answers with a request handle, then waits for that request's
    // Response. `append` adds the arguments, given the handle token to put in the options.
    template <typename Append>
    std::optional<Answer> request(const char* member, Append append, std::chrono::steady_clock::duration wait) {
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(bus, &raw, kPortal, kPortalPath, kRemoteDesktop, member) < 0) {
            return std::nullopt;
        }
        MessagePtr message(raw);
        if (append(raw, nextToken()) < 0) return std::nullopt;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // The reply carries only the request's handle. The outcome follows in the Response signal,
        // so success here does not yet mean that the portal agreed.
        const int r = sd_bus_call(bus, raw, kCallBoundUsec, &error, &reply);
        sd_bus_error_free(&error);
        if (r < 0) return std::nullopt;
        MessagePtr replied(reply);
        const char* handle = nullptr;
        if (sd_bus_message_read(reply, "o", &handle) < 0 || handle == nullptr) return std::nullopt;
        return waitFor(handle, wait);
    }

    // Pumps the bus on the calling thread until the answer for `handle` is filed. Other signals,
    // Closed among them, are dispatched along the way.
    std::optional<Answer> waitFor(const std::string& handle, std::chrono::steady_clock::duration wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (auto found = answers.find(handle); found != answers.end()) {
                Answer answer = std::move(found->second);
                answers.erase(found);
                return answer;
            }
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) return std::nullopt;
            // Something was handled, perhaps the awaited answer, so the map is looked at again
            // before the clock. An answer that has just been dispatched therefore counts even if
            // the deadline has passed meanwhile.
            if (r > 0) continue;
            // Worked out from one fixed deadline on each round, so being woken by an unrelated
            // message does not restart the wait.
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
            const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            if (sd_bus_wait(bus, static_cast<std::uint64_t>(usec)) < 0) return std::nullopt;
        }
    }

    // Does nothing without a session, so the error paths can call it freely. The handle is cleared
    // even if Close fails, after which notify() refuses to send.
    void closeSession() {
        if (sessionHandle.empty()) return;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        (void)sd_bus_call_method(bus, kPortal, sessionHandle.c_str(), kSession, "Close", &error, nullptr, "");
        sd_bus_error_free(&error);
        sessionHandle.clear();
    }
};

PortalConsentStore PortalConsentStore::inMemory() {
    struct Kept {
        std::optional<std::string> token;
        bool refused = false;
    };
    // The four functions share this one object, so copies of the store see the same token and
    // refusal. It goes when the last of them goes.
    auto kept = std::make_shared<Kept>();
    PortalConsentStore store;
    store.loadToken = [kept] { return kept->token; };
    store.saveToken = [kept](const std::string& token) { kept->token = token; };
    store.refused = [kept] { return kept->refused; };
    store.setRefused = [kept](bool refused) { kept->refused = refused; };
    return store;
}

// Each early return destroys the Connection, which closes the bus again.
std::shared_ptr<PortalKeyEvents> PortalKeyEvents::connect(PortalConsentStore store, const std::string& busAddress) {
    auto connection = std::make_unique<Connection>();
    connection->bus = sdBusOpen(busAddress, DefaultBus::user);
    if (!connection->bus) return nullptr;
    (void)sd_bus_set_method_call_timeout(connection->bus, kCallBoundUsec);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::uint32_t types = 0;
    const int r = sd_bus_get_property_trivial(connection->bus, kPortal, kPortalPath, kRemoteDesktop,
                                              "AvailableDeviceTypes", &error, 'u', &types);
    sd_bus_error_free(&error);
    // Only the keyboard bit matters: a mask of 3 passes, since 3 & 1 is 1, while a mask of 2 gives
    // none.
    if (r < 0 || (types & kKeyboard) == 0) return nullptr;
    error = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property_trivial(connection->bus, kPortal, kPortalPath, kRemoteDesktop, "version", &error, 'u',
                                    &connection->version) < 0) {
        // Not fatal: the portal still works for key events, only without a token that outlives the
        // session.
        connection->version = 1;
    }
    sd_bus_error_free(&error);
    // Matched before any request is made, so no answer can come before its match.
    if (sd_bus_match_signal(connection->bus, &connection->responses, nullptr, nullptr, kRequest, "Response",
                            Connection::onResponse, connection.get()) < 0 ||
        sd_bus_match_signal(connection->bus, &connection->closedSignal, nullptr, nullptr, kSession, "Closed",
                            Connection::onClosed, connection.get()) < 0) {
        return nullptr;
    }
    // Only loadToken is tested, and the others are later called untested. A store must therefore
    // come with all four functions set or with loadToken empty, in which case it is replaced
    // whole.
    if (!store.loadToken) store = PortalConsentStore::inMemory();
    // The constructor is private, so make_shared could not reach it.
    return std::shared_ptr<PortalKeyEvents>(new PortalKeyEvents(std::move(connection), std::move(store)));
}

PortalKeyEvents::PortalKeyEvents(std::unique_ptr<Connection> connection, PortalConsentStore store)
    : connection_(std::move(connection)), store_(std::move(store)) {}

PortalKeyEvents::~PortalKeyEvents() {
    std::lock_guard lock(mutex_);
    // Never leave a key (a modifier above all) held on the desktop.
    for (int code : std::set<int>(down_)) (void)notify("NotifyKeyboardKeycode", code, false);
    // After the releases above, because notify() needs the session handle that this clears.
    connection_->closeSession();
}

// A saved token outweighs a remembered refusal. With a token, or without a refusal, start() may
// ask; with a refusal and no token it returns failed without making a request.
PortalKeyEvents::Start PortalKeyEvents::resume() {
    const bool haveToken = store_.loadToken().has_value();
    return start(haveToken || !store_.refused());
}

// Holds the lock for the whole exchange, the wait for the person included. Events don't queue up
// behind it, because they test running_ before they take the lock.
PortalKeyEvents::Start PortalKeyEvents::start(bool ask) {
    std::lock_guard lock(mutex_);
    // Clears running_ if the portal has closed the session meanwhile; otherwise the next line
    // would report a dead session as started.
    drain();
    if (running_) return Start::started;
    const std::optional<std::string> token = store_.loadToken();
    if (!ask && !token) return Start::failed;

    Connection& c = *connection_;
    c.closeSession();
    // drain() leaves this set, so without the reset it would end the new session at its first
    // look.
    c.closed = false;
    auto created = c.request(
        "CreateSession",
        [&](sd_bus_message* m, const std::string& handle) {
            return appendOptions(m, handle, [&](sd_bus_message* o) {
                return sd_bus_message_append(o, "{sv}", "session_handle_token", "s", c.nextToken().c_str());
            });
        },
        kSetUpWait);
    if (!created || created->response != kSuccess || created->sessionHandle.empty()) return Start::failed;
    // Stored before the next steps, so that onClosed() can recognise the session and
    // closeSession() can end it if one of them fails.
    c.sessionHandle = created->sessionHandle;

    const std::string session = c.sessionHandle;
    auto selected = c.request(
        "SelectDevices",
        [&](sd_bus_message* m, const std::string& handle) {
            int r = sd_bus_message_append(m, "o", session.c_str());
            if (r < 0) return r;
            return appendOptions(m, handle, [&](sd_bus_message* o) {
                int q = sd_bus_message_append(o, "{sv}", "types", "u", kKeyboard);
                // Persistence came with the interface's second version.
                if (q >= 0 && c.version >= 2) q = sd_bus_message_append(o, "{sv}", "persist_mode", "u", kPersistUntilRevoked);
                // The token read at the top, before any request. Without one the option is left
                // out.
                if (q >= 0 && c.version >= 2 && token) q = sd_bus_message_append(o, "{sv}", "restore_token", "s", token->c_str());
                return q;
            });
        },
        kSetUpWait);
    if (!selected || selected->response != kSuccess) {
        c.closeSession();
        // The comma records the refusal first and then yields Start::refused. A timeout or another
        // code gives failed and leaves the remembered state alone.
        return selected && selected->response == kCancelled ? (store_.setRefused(true), Start::refused) : Start::failed;
    }

    auto started = c.request(
        "Start",
        [&](sd_bus_message* m, const std::string& handle) {
            int r = sd_bus_message_append(m, "os", session.c_str(), "");
            if (r < 0) return r;
            return appendOptions(m, handle, nothingMore);
        },
        kConsentWait);
    // No answer within kConsentWait ends up here as well; it returns failed and is not stored as a
    // refusal.
    if (!started || started->response != kSuccess) {
        c.closeSession();
        if (started && started->response == kCancelled) {
            store_.setRefused(true);
            return Start::refused;
        }
        return Start::failed;
    }
    // A token is good for one restore: the portal hands out the next with every start.
    if (!started->restoreToken.empty()) store_.saveToken(started->restoreToken);
    store_.setRefused(false);
    // Set last, since postKey() reads it without the lock: events are let through only once the
    // session is ready.
    running_ = true;
    return Start::started;
}

// Handles what is already waiting and does not block; 0 and errors both end the loop. If the
// session was closed, the held keys are forgotten without releases, as there is no session left to
// send them through. It is const because running() needs it, hence the mutable members.
void PortalKeyEvents::drain() const {
    while (sd_bus_process(connection_->bus, nullptr) > 0) {
    }
    if (connection_->closed) {
        running_ = false;
        connection_->sessionHandle.clear();
        down_.clear();
    }
}

bool PortalKeyEvents::running() const {
    if (!running_) return false;
    // A start in progress holds the lock; no session is running meanwhile anyway.
    std::unique_lock lock(mutex_, std::try_to_lock);
    // If another thread has the lock, the last known value is returned rather than waiting for it.
    if (lock.owns_lock()) drain();
    return running_;
}

// The caller must hold the lock. True means that the portal replied without an error within the
// call's time limit.
bool PortalKeyEvents::notify(const char* member, int code, bool down) {
    if (connection_->sessionHandle.empty()) return false;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(connection_->bus, &raw, kPortal, kPortalPath, kRemoteDesktop, member) < 0) {
        return false;
    }
    MessagePtr message(raw);
    // The order is fixed by the method's signature: session, options, code, then state with 1 for
    // down and 0 for up.
    if (sd_bus_message_append(raw, "o", connection_->sessionHandle.c_str()) < 0 ||
        appendOptions(raw, {}, nothingMore) < 0 ||
        sd_bus_message_append(raw, "iu", static_cast<std::int32_t>(code), down ? 1u : 0u) < 0) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Waits for the reply, so events keep their order and the caller's gaps.
    const int r = sd_bus_call(connection_->bus, raw, kCallBoundUsec, &error, nullptr);
    sd_bus_error_free(&error);
    return r >= 0;
}

bool PortalKeyEvents::canMakeKeyEvent(std::uint16_t keyCode) const { return evdevCode(keyCode).has_value() && running(); }

bool PortalKeyEvents::postKey(std::uint16_t keyCode, bool down, std::optional<std::uint64_t>) {
    const auto evdev = evdevCode(keyCode);
    // This first test needs no lock, so an event during start() fails at once. The test is
    // repeated below because drain() may just have found the session closed.
    if (!evdev || !running_) return false;
    std::lock_guard lock(mutex_);
    drain();
    if (!running_ || !notify("NotifyKeyboardKeycode", *evdev, down)) return false;
    // Recorded only after the portal took the event, and as evdev codes, which is what the
    // destructor sends. In a set, repeated downs of a held key need only one release.
    if (down) {
        down_.insert(*evdev);
    } else {
        down_.erase(*evdev);
    }
    return true;
}

bool PortalKeyEvents::postSystemDefined(std::int16_t subtype, std::uint64_t, std::int64_t data1, std::int64_t) {
    if (subtype != kAuxControlButtons || !running_) return false;
    // Bits 16 to 23 hold the key type and bits 8 to 15 the state. For example, 0x100B00 gives type
    // 16 and state 0x0B, so play/pause (0x1008FF14) is sent as released.
    const auto keysym = mediaKeysym(static_cast<int>((data1 >> 16) & 0xFF));
    const int state = static_cast<int>((data1 >> 8) & 0xFF);
    if (!keysym || (state != kKeyDown && state != kKeyUp)) return false;
    std::lock_guard lock(mutex_);
    drain();
    return running_ && notify("NotifyKeyboardKeysym", *keysym, state == kKeyDown);
}

}  // namespace brevanto
