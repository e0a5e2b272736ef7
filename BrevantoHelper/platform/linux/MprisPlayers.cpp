/*
 * Keeps a live picture of the media players on the session bus and lets callers read and control
 * them with blocking calls. One thread owns the bus connection: callers queue jobs, wake it
 * through an eventfd and wait on a Pending, which the reply handler finishes. Signals reach the
 * same thread, update the player map and are passed on to the observers. The map, the job queue
 * and the observers share one mutex, which is let go before an observer runs. Set-up must finish
 * before the thread starts, and the thread must be stopped before the bus is closed.
 */
#include "platform/linux/MprisPlayers.h"

#include "platform/linux/SdBusPoll.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace brevanto {

namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// Error names are plain strings, because failures made here and those sent by the bus or a player
// end up in the same MprisError and are told apart by name alone.
constexpr const char* kTimeout = "org.freedesktop.DBus.Error.Timeout";
constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";
constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr const char* kDisconnected = "org.freedesktop.DBus.Error.Disconnected";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

// Searching backwards from position 0 can match at the very start and nowhere else, so the rest of
// the text is not scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Takes an errno with either sign, since sd-bus returns negative ones: -22 and 22 give the same
// text. The name is the general Failed, so such an error counts neither as timed out, gone nor
// unknown.
MprisError localError(int code) { return {kFailed, std::strerror(code < 0 ? -code : code)}; }
MprisError goneError(const std::string& busName) { return {kServiceUnknown, "The name " + busName + " is not on the bus"}; }
MprisError disconnectedError() { return {kDisconnected, "The session bus connection is closed"}; }

// One call on its way: started and answered on the connection's thread, waited for by its
// caller (if any; status fetches have none).
struct Pending {
    using Parse = std::function<std::optional<MprisError>(sd_bus_message* reply)>;

    Parse parse;                  // a successful reply, on the connection's thread
    sd_bus_slot* slot = nullptr;  // the connection's thread only
    bool replied = false;         // the connection's thread only

    // Guards `done` and `error`, the part shared between the connection's thread and the waiting
    // caller.
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::optional<MprisError> error;

    // The first outcome wins and later ones are dropped, so the clean-up paths may finish a call
    // again without harming an answer it already has.
    void finish(std::optional<MprisError> outcome) {
        std::lock_guard guard(lock);
        if (done) return;
        done = true;
        error = std::move(outcome);
        changed.notify_all();
    }
};
using PendingPtr = std::shared_ptr<Pending>;

// Runs inside sd_bus_process. `userdata` is a bare pointer, kept valid by the reference in
// State::inFlight, which is dropped by sweep() after this handler has returned.
int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    // Marks the call for sweep(), whatever the outcome, so its slot is freed even when nobody
    // waits for it any more.
    pending->replied = true;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        // The strings belong to the reply, so they are copied before it goes away. A missing name
        // becomes Failed and a missing message becomes empty text.
        MprisError failure{error && error->name ? error->name : kFailed,
                           error && error->message ? error->message : std::string()};
        pending->finish(std::move(failure));
        return 0;
    }
    // Parsing comes before finish(), so whatever `parse` wrote is complete when the caller wakes.
    // Without a parser, any reply that is not an error counts as success.
    pending->finish(pending->parse ? pending->parse(reply) : std::nullopt);
    return 0;
}

// One value out of a variant, in the few shapes MPRIS uses.
using Field = std::variant<std::monostate, std::string, bool, double, std::int64_t, std::vector<std::string>>;
using Fields = std::map<std::string, Field>;

// Declared early because the two readers call each other. The depth stays bounded: the inner
// readFields gets no `metadata` target, so a dictionary inside the metadata is skipped.
int readFields(sd_bus_message* m, Fields& out, Fields* metadata);

// Reads the variant at the current position. A nested a{sv} goes to `dict` when given, and is
// skipped otherwise, as is every shape not listed.
int readVariant(sd_bus_message* m, Field& out, Fields* dict) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return r;
    // Zero means the message has nothing left to read; that and any type but a variant are
    // reported as a bad message.
    if (r == 0 || type != SD_BUS_TYPE_VARIANT || !contents) return -EBADMSG;
    const std::string signature = contents;  // `contents` points into the message
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, signature.c_str())) < 0) return r;
    // A one-letter signature is a basic type. All integer widths end up as int64, so the code that
    // looks fields up has one integer type to test for.
    if (signature.size() == 1) {
        switch (signature[0]) {
            case 's':
            case 'o':
            case 'g': {
                const char* text = nullptr;
                if ((r = sd_bus_message_read_basic(m, signature[0], &text)) >= 0) out = std::string(text ? text : "");
                break;
            }
            case 'b': {
                // sd-bus writes a boolean as a full int, so reading into a bool would write past
                // it.
                int value = 0;
                if ((r = sd_bus_message_read_basic(m, 'b', &value)) >= 0) out = value != 0;
                break;
            }
            case 'd': {
                double value = 0;
                if ((r = sd_bus_message_read_basic(m, 'd', &value)) >= 0) out = value;
                break;
            }
            case 'x': {
                std::int64_t value = 0;
                if ((r = sd_bus_message_read_basic(m, 'x', &value)) >= 0) out = value;
                break;
            }
            case 't': {
                // Unsigned 64-bit values above the int64 maximum are clamped to it: 2^64 - 1
                // becomes 2^63 - 1 instead of turning into -1.
                std::uint64_t value = 0;
                if ((r = sd_bus_message_read_basic(m, 't', &value)) >= 0)
                    out = static_cast<std::int64_t>(
                        std::min<std::uint64_t>(value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
                break;
            }
            case 'i': {
                std::int32_t value = 0;
                if ((r = sd_bus_message_read_basic(m, 'i', &value)) >= 0) out = std::int64_t{value};
                break;
            }
            case 'u': {
                std::uint32_t value = 0;
                if ((r = sd_bus_message_read_basic(m, 'u', &value)) >= 0) out = std::int64_t{value};
                break;
            }
            case 'n': {
                std::int16_t value = 0;
                if ((r = sd_bus_message_read_basic(m, 'n', &value)) >= 0) out = std::int64_t{value};
                break;
            }
            case 'q': {
                std::uint16_t value = 0;
                if ((r = sd_bus_message_read_basic(m, 'q', &value)) >= 0) out = std::int64_t{value};
                break;
            }
            case 'y': {
                std::uint8_t value = 0;
                if ((r = sd_bus_message_read_basic(m, 'y', &value)) >= 0) out = std::int64_t{value};
                break;
            }
            default:
                // The value must still be consumed, or leaving the variant would fail. `out` stays
                // as it was, which for a fresh Field means "no value".
                r = sd_bus_message_skip(m, signature.c_str());
        }
    } else if (signature == "as") {
        // sd_bus_message_read_strv hands over both the array and its strings, so each string is
        // freed here and then the array. The list may be null, which gives an empty vector.
        char** list = nullptr;
        if ((r = sd_bus_message_read_strv(m, &list)) >= 0) {
            std::vector<std::string> texts;
            for (char** item = list; item && *item; ++item) {
                texts.emplace_back(*item);
                std::free(*item);
            }
            std::free(list);
            out = std::move(texts);
        }
    } else if (signature == "a{sv}" && dict) {
        r = readFields(m, *dict, nullptr);
    } else {
        r = sd_bus_message_skip(m, signature.c_str());
    }
    // A failed read leaves the message at an unknown place, so the container is not left and the
    // whole read ends.
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// An a{sv}; the entry named "Metadata" goes to `metadata` when given.
int readFields(sd_bus_message* m, Fields& out, Fields* metadata) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    // Entering an entry gives 1 while there are more, 0 at the end of the array and a negative
    // number on failure; the check after the loop tells the last two apart.
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
        const std::string name = key ? key : "";
        Field value;
        if ((r = readVariant(m, value, name == "Metadata" ? metadata : nullptr)) < 0) return r;
        // A key sent twice keeps its last value. When "Metadata" went to its own map, its entry
        // here holds no value.
        out[name] = std::move(value);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// A missing key and a value of another type look the same to the caller: no text.
std::optional<std::string> textOf(const Fields& fields, const char* key) {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    return std::nullopt;
}

// Players use several integer types for lengths and positions; a few send doubles.
std::optional<std::int64_t> integerOf(const Fields& fields, const char* key) {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    if (const auto* number = std::get_if<std::int64_t>(&it->second)) return *number;
    if (const auto* real = std::get_if<double>(&it->second)) {
        // The bound stays below 2^63 (about 9.22e18), so the rounded value fits an int64.
        // 1500000.6 becomes 1500001, while NaN, infinity and 1e19 give no number.
        if (std::isfinite(*real) && std::fabs(*real) < 9.0e18) return static_cast<std::int64_t>(std::llround(*real));
    }
    return std::nullopt;
}

// Integers are accepted too, so a volume sent as the integer 1 reads as 1.0. NaN and infinity
// count as absent.
std::optional<double> realOf(const Fields& fields, const char* key) {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    if (const auto* real = std::get_if<double>(&it->second)) {
        if (std::isfinite(*real)) return *real;
        return std::nullopt;
    }
    if (const auto* number = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*number);
    return std::nullopt;
}

std::optional<bool> boolOf(const Fields& fields, const char* key) {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    if (const auto* value = std::get_if<bool>(&it->second)) return *value;
    return std::nullopt;
}

// Builds the state from the two maps readFields() filled. A field that is missing or has an
// unexpected type stays empty instead of failing the whole read.
MprisPlayerState stateFrom(const Fields& player, const Fields& metadata) {
    MprisPlayerState state;
    state.playbackStatus = textOf(player, "PlaybackStatus").value_or("");
    state.position = integerOf(player, "Position");
    state.volume = realOf(player, "Volume");
    state.shuffle = boolOf(player, "Shuffle");
    state.loopStatus = textOf(player, "LoopStatus");
    state.title = textOf(metadata, "xesam:title");
    state.album = textOf(metadata, "xesam:album");
    state.length = integerOf(metadata, "mpris:length");
    state.trackID = textOf(metadata, "mpris:trackid");
    state.artUrl = textOf(metadata, "mpris:artUrl");
    if (const auto it = metadata.find("xesam:artist"); it != metadata.end()) {
        // The artist is normally a list; a player that sends a single string gets a list of one.
        if (const auto* list = std::get_if<std::vector<std::string>>(&it->second)) state.artists = *list;
        else if (const auto* one = std::get_if<std::string>(&it->second)) state.artists = {*one};
    }
    return state;
}

}  // namespace

namespace {
// The bus daemon's NoReply for a player that left while the call was on its way; sd-bus uses
// NoReply for its own time-out too.
bool leftWithoutReply(const MprisError& error) {
    // The name alone cannot tell the two cases apart, so the daemon's wording decides: a message
    // containing "disconnected" means the player left, any other NoReply is a time-out.
    return error.name == kNoReply && error.message.find("disconnected") != std::string::npos;
}
}  // namespace

// Timeout is the name send() uses when its own wait runs out. NoReply counts here unless the
// player left, so one error is never both timed out and gone.
bool MprisError::timedOut() const { return name == kTimeout || (name == kNoReply && !leftWithoutReply(*this)); }

// A closed connection counts as gone too, since no player can be reached through it.
bool MprisError::gone() const {
    return name == kServiceUnknown || name == "org.freedesktop.DBus.Error.NameHasNoOwner" || name == kDisconnected ||
           leftWithoutReply(*this);
}

// The player is there but does not offer the method, property, object or interface that was asked
// for.
bool MprisError::unknown() const {
    return name == "org.freedesktop.DBus.Error.UnknownMethod" || name == "org.freedesktop.DBus.Error.UnknownProperty" ||
           name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownInterface";
}

struct MprisPlayers::State {
    struct Entry {
        // Calls are addressed to this name and signals are matched against it.
        std::string owner;   // the unique name
        std::string status;  // PlaybackStatus as last seen; empty until known
    };
    struct Job {
        PendingPtr pending;
        std::function<void()> run;
    };
    using Observer = std::function<void(const MprisChange&)>;

    sd_bus* bus = nullptr;
    // An eventfd that interrupts poll() when a job is queued or the thread has to stop.
    int wakeFd = -1;
    // The same limit twice: in microseconds for sd-bus, and as a Duration for the caller's own
    // wait.
    std::uint64_t timeoutUsec = 0;
    Duration timeout{};
    sd_bus_slot* ownerSlot = nullptr;
    sd_bus_slot* propertiesSlot = nullptr;
    std::thread thread;

    mutable std::mutex lock;  // guards the fields below
    std::deque<Job> jobs;
    bool stopping = false;
    // Turns false once, when the connection breaks, and stays so; there is no reconnecting.
    bool alive = true;
    // Keyed by bus name and therefore sorted, which chosen() relies on for a stable last resort.
    std::map<std::string, Entry> players;
    std::map<std::uint64_t, Observer> observers;
    std::uint64_t nextObserver = 1;

    std::vector<PendingPtr> inFlight;  // the connection's thread only (or after it ended)

    ~State() {
        // The thread has to be out of the way first, because what follows touches `inFlight` and
        // `jobs` without a lock.
        stop();
        for (auto& pending : inFlight) {
            pending->finish(disconnectedError());
            // Letting go of the slot cancels its callback, so onReply cannot run later with a
            // pointer to a freed Pending. Slots go before the bus they are registered on.
            if (pending->slot) sd_bus_slot_unref(pending->slot);
        }
        for (auto& job : jobs) job.pending->finish(disconnectedError());
        if (ownerSlot) sd_bus_slot_unref(ownerSlot);
        if (propertiesSlot) sd_bus_slot_unref(propertiesSlot);
        if (bus) sd_bus_flush_close_unref(bus);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // May be called more than once: by the owner's destructor and again by ~State, where the
    // thread is no longer joinable and nothing is left to wait for.
    void stop() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        wake();
        if (!thread.joinable()) return;
        // The last owner can be let go by an observer running on the connection's thread;
        // that thread cannot join itself, and its own reference keeps the state alive until
        // its loop has returned.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }

    void wake() const {
        const std::uint64_t one = 1;
        // Retried only when a signal interrupted it. Any other failure ends the loop, such as the
        // invalid descriptor left when set-up stopped early.
        while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // Runs on the connection's thread. An observer must not make a blocking player call from here:
    // the thread that would have to answer it is the one waiting, so the call could only time out.
    void notify(const std::vector<MprisChange>& changes) {
        if (changes.empty()) return;
        std::vector<Observer> targets;
        {
            std::lock_guard guard(lock);
            // Copied so that observers run without the lock; one that asks for players() or ends
            // its subscription would otherwise deadlock. An observer removed during a round can
            // still be called in that round.
            for (const auto& [id, observer] : observers) targets.push_back(observer);
        }
        for (const auto& change : changes)
            for (const auto& observer : targets) observer(change);
    }

    std::optional<std::string> ownerOf(const std::string& busName) const {
        std::lock_guard guard(lock);
        const auto it = players.find(busName);
        if (it == players.end()) return std::nullopt;
        return it->second.owner;
    }

    // Queues work for the connection's thread; false once it has ended.
    bool submit(Job job) {
        {
            std::lock_guard guard(lock);
            // Checked under the lock that fail() uses to take the queue, so no job can slip in
            // after the last one was answered. On false the Pending is left unfinished and the
            // caller reports the error.
            if (stopping || !alive) return false;
            jobs.push_back(std::move(job));
        }
        wake();
        return true;
    }

    // On the connection's thread: sends one method call to `owner` with the call time-out.
    void start(const PendingPtr& pending, const std::string& owner, const char* interface, const char* member,
               const std::function<int(sd_bus_message*)>& append) {
        sd_bus_message* message = nullptr;
        // Addressed to the unique name, so the call cannot reach another process that has taken
        // over the well-known name since.
        int r = sd_bus_message_new_method_call(bus, &message, owner.c_str(), kPath, interface, member);
        // A call must not make the bus launch a player that is not running.
        if (r >= 0) r = sd_bus_message_set_auto_start(message, 0);
        if (r >= 0 && append) r = append(message);
        // Passes a bare pointer, so `pending` must be in `inFlight` before the bus is processed
        // again; the push below sees to that on this same thread.
        if (r >= 0) r = sd_bus_call_async(bus, &pending->slot, message, onReply, pending.get(), timeoutUsec);
        sd_bus_message_unref(message);
        if (r < 0) {
            // Nothing was sent, so no reply will come and the caller has to be answered here.
            pending->finish(localError(r));
            return;
        }
        inFlight.push_back(pending);
    }

    // Blocks until the call has an answer; the bus time-out ends it, with a margin of our own
    // in case the connection's thread is stuck.
    std::optional<MprisError> send(const std::string& busName, const char* interface, const char* member,
                                   std::function<int(sd_bus_message*)> append, Pending::Parse parse) {
        // Looked up on the caller's thread, so a player that is not known fails at once without
        // using the bus.
        const auto owner = ownerOf(busName);
        if (!owner) return goneError(busName);
        auto pending = std::make_shared<Pending>();
        pending->parse = std::move(parse);
        Job job{pending, [this, pending, owner = *owner, interface, member, append = std::move(append)] {
                    start(pending, owner, interface, member, append);
                }};
        if (!submit(std::move(job))) return disconnectedError();
        std::unique_lock guard(pending->lock);
        if (!pending->changed.wait_for(guard, timeout + std::chrono::seconds(2), [&] { return pending->done; }))
            return MprisError{kTimeout, "No answer from " + busName};
        // Copied while the lock is still held. After a time-out the Pending lives on in `inFlight`
        // until its reply comes, so a late answer does no harm.
        return pending->error;
    }

    // On the connection's thread: asks a new player for its status, without waiting.
    void fetchStatus(const std::string& busName, const std::string& owner) {
        auto pending = std::make_shared<Pending>();
        pending->parse = [this, busName, owner](sd_bus_message* reply) -> std::optional<MprisError> {
            Field value;
            // An unreadable status is no failure: the entry keeps its empty status, and nobody is
            // waiting for an error.
            if (readVariant(reply, value, nullptr) < 0) return std::nullopt;
            const auto* status = std::get_if<std::string>(&value);
            if (!status) return std::nullopt;
            bool changed = false;
            {
                std::lock_guard guard(lock);
                const auto it = players.find(busName);
                // The owner is compared because the name may have changed hands while the question
                // was on its way; an answer from the former owner must not describe the new one.
                if (it != players.end() && it->second.owner == owner && it->second.status != *status) {
                    it->second.status = *status;
                    changed = true;
                }
            }
            if (changed) notify({{MprisChange::Kind::changed, busName}});
            return std::nullopt;
        };
        start(pending, owner, kProperties, "Get",
              [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kPlayer, "PlaybackStatus"); });
    }

    // A name that passes straight from one owner to another gives two changes, left and then
    // appeared. If the new owner is already known, as for a player both listed and signalled
    // during set-up, there is no change to tell.
    void ownerChanged(const std::string& name, const std::string& oldOwner, const std::string& newOwner) {
        std::vector<MprisChange> changes;
        {
            std::lock_guard guard(lock);
            const auto it = players.find(name);
            if (it != players.end() && (newOwner.empty() || it->second.owner != newOwner)) {
                players.erase(it);
                changes.push_back({MprisChange::Kind::left, name});
            }
            if (!newOwner.empty() && !players.count(name)) {
                players[name] = Entry{newOwner, {}};
                changes.push_back({MprisChange::Kind::appeared, name});
            }
        }
        (void)oldOwner;
        // This only sends the question. The answer is handled in a later round of run(), so
        // observers hear "appeared" before any "changed" that follows from it.
        if (!newOwner.empty()) fetchStatus(name, newOwner);
        notify(changes);
    }

    void propertiesChanged(sd_bus_message* message) {
        const char* sender = sd_bus_message_get_sender(message);
        const char* interface = nullptr;
        if (!sender || sd_bus_message_read_basic(message, 's', &interface) < 0 || !interface) return;
        // Other interfaces on the same object announce their properties through this signal too.
        if (std::strcmp(interface, kPlayer) != 0) return;
        Fields changed;
        if (readFields(message, changed, nullptr) < 0) return;
        const auto status = textOf(changed, "PlaybackStatus");
        std::vector<MprisChange> changes;
        {
            std::lock_guard guard(lock);
            for (auto& [name, entry] : players) {
                // A signal carries the sender's unique name, not its well-known one. One
                // connection may own several player names, so the loop does not stop at the first
                // match.
                if (entry.owner != sender) continue;
                // A signal about, say, the volume alone has no status; the last known one is kept,
                // and the change is still announced.
                if (status) entry.status = *status;
                changes.push_back({MprisChange::Kind::changed, name});
            }
        }
        notify(changes);
    }

    // The connection broke: every caller gets its answer, and the players are gone.
    void fail() {
        std::deque<Job> left;
        std::vector<MprisChange> changes;
        {
            std::lock_guard guard(lock);
            // Set in the same locked step that empties the queue, so submit() either gets its job
            // into `left` or is refused.
            alive = false;
            left.swap(jobs);
            for (const auto& [name, entry] : players) changes.push_back({MprisChange::Kind::left, name});
            players.clear();
        }
        for (auto& job : left) job.pending->finish(disconnectedError());
        for (auto& pending : inFlight) {
            pending->finish(disconnectedError());
            if (pending->slot) sd_bus_slot_unref(pending->slot);
        }
        inFlight.clear();
        // Told last, when connected() is already false and players() empty, so observers see the
        // final state.
        notify(changes);
    }

    // Frees the slots of the calls that have their answer.
    void sweep() {
        // Kept out of onReply, since dropping the last reference there would free the Pending
        // while its handler still uses it. Calls their callers gave up on stay until sd-bus
        // reports a reply or a time-out.
        std::erase_if(inFlight, [](const PendingPtr& pending) {
            if (!pending->replied) return false;
            if (pending->slot) sd_bus_slot_unref(pending->slot);
            pending->slot = nullptr;
            return true;
        });
    }

    void run() {
        // Linux allows 15 characters for a thread name; this one has 14.
        pthread_setname_np(pthread_self(), "brevanto.mpris");
        for (;;) {
            std::deque<Job> batch;
            {
                std::lock_guard guard(lock);
                if (stopping) return;
                // Taken in one go so the lock is not held while jobs use the bus and callers can
                // keep queueing.
                batch.swap(jobs);
            }
            for (auto& job : batch) job.run();
            int r = 0;
            while ((r = sd_bus_process(bus, nullptr)) > 0) sweep();
            sweep();
            // Ends the thread for good; fail() answers everyone who is still waiting.
            if (r < 0) return fail();
            const int events = sd_bus_get_events(bus);
            if (events < 0) return fail();
            // Waits for the bus and the eventfd together. A job queued after the swap above leaves
            // the eventfd readable, so poll() returns at once and the wake-up is not lost.
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, sdBusPollTimeout(bus)) < 0 && errno != EINTR) return fail();
            if (fds[1].revents & POLLIN) {
                // One read resets the counter however many wakes were written. The descriptor does
                // not block, so an empty one ends the loop too.
                std::uint64_t count = 0;
                while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
                }
            }
        }
    }
};

namespace {

int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || !name) return 0;
    // The bus announces every name that comes or goes, including the unique name of each
    // connection; all but player names are dropped here.
    if (!startsWith(name, MprisPlayers::namePrefix)) return 0;
    static_cast<MprisPlayers::State*>(userdata)->ownerChanged(name, oldOwner ? oldOwner : "", newOwner ? newOwner : "");
    return 0;
}

int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    static_cast<MprisPlayers::State*>(userdata)->propertiesChanged(message);
    return 0;
}

// The players on the bus now, with their owners; asked of the bus daemon only.
std::map<std::string, std::string> currentPlayers(sd_bus* bus) {
    // Blocks on the caller's thread, so it must run before the connection's thread exists. If the
    // names cannot be listed, the result is empty rather than an error.
    std::map<std::string, std::string> found;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    char** names = nullptr;
    if (sd_bus_call_method(bus, kBusName, kBusPath, kBusName, "ListNames", &error, &reply, "") >= 0 &&
        sd_bus_message_read_strv(reply, &names) >= 0) {
        for (char** name = names; name && *name; ++name) {
            if (startsWith(*name, MprisPlayers::namePrefix)) found[*name] = {};
            std::free(*name);
        }
        std::free(names);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    for (auto it = found.begin(); it != found.end();) {
        sd_bus_error ownerError = SD_BUS_ERROR_NULL;
        sd_bus_message* ownerReply = nullptr;
        const char* owner = nullptr;
        if (sd_bus_call_method(bus, kBusName, kBusPath, kBusName, "GetNameOwner", &ownerError, &ownerReply, "s",
                               it->first.c_str()) >= 0 &&
            sd_bus_message_read(ownerReply, "s", &owner) >= 0 && owner) {
            // The owner was left blank by the first pass; an entry stays only when its owner could
            // be found out.
            it->second = owner;
            ++it;
        } else {
            it = found.erase(it);  // left in between
        }
        sd_bus_message_unref(ownerReply);
        sd_bus_error_free(&ownerError);
    }
    return found;
}

}  // namespace

std::shared_ptr<MprisPlayers> MprisPlayers::connect(Duration callTimeout, const std::string& address) {
    sd_bus* bus = sdBusOpen(address, DefaultBus::user);
    if (!bus) return nullptr;
    auto state = std::make_shared<State>();
    // From here `state` owns the bus, so the early returns below release everything through
    // ~State.
    state->bus = bus;
    state->timeout = callTimeout;
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(callTimeout).count();
    // sd-bus takes 0 as "use the default time-out", so a zero, negative or sub-microsecond limit
    // becomes 1 microsecond instead.
    state->timeoutUsec = usec > 0 ? static_cast<std::uint64_t>(usec) : 1;
    // The set-up calls below go to the bus daemon; bound them too.
    sd_bus_set_method_call_timeout(bus, state->timeoutUsec);

    // Non-blocking, so that emptying it in run() can never hold up the thread.
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0) return nullptr;
    // Matches first, then the list: a player arriving in between is seen either way.
    if (sd_bus_match_signal(bus, &state->ownerSlot, kBusName, kBusPath, kBusName, "NameOwnerChanged", onOwnerChanged,
                            state.get()) < 0)
        return nullptr;
    // No sender is given, because the players are not known in advance; propertiesChanged() sorts
    // the signals by owner.
    if (sd_bus_match_signal(bus, &state->propertiesSlot, nullptr, kPath, kProperties, "PropertiesChanged",
                            onPropertiesChanged, state.get()) < 0)
        return nullptr;
    // Needs no lock yet, as the thread has not started. Signals that came in during these calls
    // wait in the bus queue until it does.
    for (const auto& [name, owner] : currentPlayers(bus)) state->players[name] = State::Entry{owner, {}};

    // The status of the players found: asked without waiting, on the connection's thread.
    for (const auto& [name, entry] : state->players) {
        // Nobody waits for this one. It is there because fail() and ~State finish the Pending of
        // every job still queued.
        auto pending = std::make_shared<Pending>();
        // Holds a bare pointer on purpose: a shared one, stored in the state's own queue, would
        // keep the state alive through itself.
        state->jobs.push_back({pending, [raw = state.get(), name = name, owner = entry.owner] {
                                   raw->fetchStatus(name, owner);
                               }});
    }
    // From here on only the thread touches the bus.
    state->thread = std::thread([keep = state] { keep->run(); });
    return std::shared_ptr<MprisPlayers>(new MprisPlayers(std::move(state)));
}

MprisPlayers::MprisPlayers(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The thread holds its own reference to the state, so dropping `state_` alone would never end it;
// it has to be told to stop.
MprisPlayers::~MprisPlayers() { state_->stop(); }

bool MprisPlayers::connected() const {
    std::lock_guard guard(state_->lock);
    return state_->alive;
}

std::vector<std::string> MprisPlayers::players() const {
    std::lock_guard guard(state_->lock);
    std::vector<std::string> names;
    for (const auto& [name, entry] : state_->players) names.push_back(name);
    return names;
}

std::optional<std::string> MprisPlayers::chosen() const {
    std::lock_guard guard(state_->lock);
    const auto& players = state_->players;
    if (players.empty()) return std::nullopt;
    // Spotify comes first even when it is paused and another player is playing.
    if (players.count(spotifyName)) return std::string(spotifyName);
    for (const auto& [name, entry] : players)
        if (entry.status == "Playing") return name;
    // Nobody is known to be playing, which is also the case until the first statuses arrive. With
    // "a" paused and "b" playing the loop picks "b"; with both paused this gives "a".
    return players.begin()->first;
}

MprisRead MprisPlayers::read(const std::string& busName) {
    // Shared with the parser, which may still run after this call has timed out and returned.
    auto result = std::make_shared<MprisPlayerState>();
    auto error = state_->send(
        busName, kProperties, "GetAll", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kPlayer); },
        [result](sd_bus_message* reply) -> std::optional<MprisError> {
            Fields player;
            Fields metadata;
            const int r = readFields(reply, player, &metadata);
            if (r < 0) return MprisError{"org.freedesktop.DBus.Error.InvalidSignature", "Unreadable properties"};
            *result = stateFrom(player, metadata);
            return std::nullopt;
        });
    // Also covers a time-out, after which `result` must not be touched, as a late reply could be
    // writing to it.
    if (error) return {std::nullopt, std::move(error)};
    if (!result->position) {
        // Some players leave Position out of GetAll (it never announces changes); ask for it.
        auto position = std::make_shared<std::optional<std::int64_t>>();
        const auto asked = state_->send(
            busName, kProperties, "Get",
            [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kPlayer, "Position"); },
            [position](sd_bus_message* reply) -> std::optional<MprisError> {
                Field value;
                if (readVariant(reply, value, nullptr) >= 0) *position = integerOf({{"Position", value}}, "Position");
                return std::nullopt;
            });
        // A failed second question leaves the position empty and the rest of the state still
        // counts. In the worst case read() waits for two calls in a row.
        if (!asked) result->position = *position;
    }
    return {std::move(*result), std::nullopt};
}

std::optional<MprisError> MprisPlayers::call(const std::string& busName, const std::string& method) {
    // Nothing to append and nothing to parse: the reply itself means success.
    return state_->send(busName, kPlayer, method.c_str(), nullptr, nullptr);
}

std::optional<MprisError> MprisPlayers::setPosition(const std::string& busName, const std::string& trackID,
                                                    std::int64_t microseconds) {
    return state_->send(
        busName, kPlayer, "SetPosition",
        [trackID, microseconds](sd_bus_message* m) {
            // Type "o" is an object path, and sd-bus refuses text that is not one. An ID such as
            // "track:1" therefore fails locally with Failed and is never sent.
            return sd_bus_message_append(m, "ox", trackID.c_str(), static_cast<int64_t>(microseconds));
        },
        nullptr);
}

std::optional<MprisError> MprisPlayers::setProperty(const std::string& busName, const std::string& property,
                                                    const Value& value) {
    return state_->send(
        busName, kProperties, "Set",
        [property, value](sd_bus_message* m) {
            // The type inside the variant follows the value held. A boolean is passed as int,
            // which is what sd-bus takes from the argument list for "b".
            if (const auto* flag = std::get_if<bool>(&value))
                return sd_bus_message_append(m, "ssv", kPlayer, property.c_str(), "b", static_cast<int>(*flag));
            if (const auto* real = std::get_if<double>(&value))
                return sd_bus_message_append(m, "ssv", kPlayer, property.c_str(), "d", *real);
            return sd_bus_message_append(m, "ssv", kPlayer, property.c_str(), "s", std::get<std::string>(value).c_str());
        },
        nullptr);
}

Subscription MprisPlayers::observe(std::function<void(const MprisChange&)> observer) {
    std::uint64_t id = 0;
    {
        std::lock_guard guard(state_->lock);
        id = state_->nextObserver++;
        state_->observers[id] = std::move(observer);
    }
    // Holds the state weakly, so a subscription may outlive the players and then does nothing.
    // Ending it from inside an observer works, because notify() does not hold the lock at that
    // point.
    return Subscription([weak = std::weak_ptr<State>(state_), id] {
        if (auto state = weak.lock()) {
            std::lock_guard guard(state->lock);
            state->observers.erase(id);
        }
    });
}

}  // namespace brevanto
