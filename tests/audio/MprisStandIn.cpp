// A stand-in MPRIS player for tests: owns org.mpris.MediaPlayer2.<name> on the session bus,
// answers the Player interface from the state given on its command line, and writes every
// command it receives to a journal file, one line each.
//
//   mpris-standin --name spotify --journal FILE [--title T] [--artist A]... [--album A]
//                 [--length-us N] [--position-us N] [--status Playing|Paused|Stopped]
//                 [--track-id PATH] [--art-url URL] [--volume V] [--no-shuffle-loop] [--silent]
//
// --silent owns the name and never answers anything. The process ends on SIGTERM.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays the part of a music player on the session bus, with state that changes only through the
// calls it receives. Options fill one Player object, whose address is registered with the vtable
// and handed back to each handler as userdata. Handlers that change something write the journal
// first, then update the state, then announce the change, and method handlers reply last.
// Everything runs on one thread inside sd_bus_process, so the shared state needs no lock. The
// object is registered before the name is requested, so whoever sees the name can call it at once.
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// One instance lives in main for as long as the process runs, which keeps the userdata pointer
// valid. Length and position are in microseconds, so the default length of 200000000 is 200
// seconds.
struct Player {
    std::string title = "Stand-in Song";
    std::vector<std::string> artists;
    std::string album = "Stand-in Album";
    std::int64_t length = 200000000;
    std::int64_t position = 0;
    std::string status = "Playing";
    std::string trackID = "/org/brevanto/track/1";
    std::string artUrl;
    double volume = 0.5;
    bool shuffle = false;
    std::string loop = "None";
    // Next and Previous count from this number, not from trackID. After --track-id /x, a Next
    // gives /org/brevanto/track/2.
    int track = 1;
    // Stays null without --journal, and note then does nothing.
    FILE* journal = nullptr;
    sd_bus* bus = nullptr;
};

// Flushes after each line because another process reads the file while this one runs, and because
// ending on a signal would lose whatever stdio still buffered.
void note(Player& p, const std::string& line) {
    if (!p.journal) return;
    std::fprintf(p.journal, "%s\n", line.c_str());
    std::fflush(p.journal);
}

// sd-bus calls the property's getter to put the current value in the signal, so the field must be
// updated before this is called. The null ends the list of property names.
void changed(Player& p, const char* property) {
    sd_bus_emit_properties_changed(p.bus, kPath, kPlayer, property, nullptr);
}

int playPause(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& p = *static_cast<Player*>(userdata);
    note(p, "PlayPause");
    // Whatever is not Playing turns into Playing, so a player started as Stopped begins to play.
    p.status = p.status == "Playing" ? "Paused" : "Playing";
    changed(p, "PlaybackStatus");
    return sd_bus_reply_method_return(m, "");
}

int step(sd_bus_message* m, void* userdata, int by, const char* name) {
    auto& p = *static_cast<Player*>(userdata);
    note(p, name);
    p.track += by;
    // Previous on track 1 stays on track 1, but still rewrites the title, resets the position and
    // announces Metadata.
    if (p.track < 1) p.track = 1;
    p.trackID = "/org/brevanto/track/" + std::to_string(p.track);
    p.title = "Stand-in Song " + std::to_string(p.track);
    p.position = 0;
    changed(p, "Metadata");
    return sd_bus_reply_method_return(m, "");
}

int next(sd_bus_message* m, void* userdata, sd_bus_error*) { return step(m, userdata, 1, "Next"); }
int previous(sd_bus_message* m, void* userdata, sd_bus_error*) { return step(m, userdata, -1, "Previous"); }

int setPosition(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& p = *static_cast<Player*>(userdata);
    // The string read into this pointer belongs to the message, so it is used only while the
    // handler runs.
    const char* track = nullptr;
    std::int64_t position = 0;
    const int r = sd_bus_message_read(m, "ox", &track, &position);
    // A negative return makes sd-bus answer the caller with an error, so no reply is sent here.
    if (r < 0) return r;
    // As MPRIS says: a call for another track than the current one is stale and ignored.
    if (p.trackID != track) {
        note(p, std::string("SetPosition stale ") + track);
    } else {
        note(p, "SetPosition " + std::string(track) + " " + std::to_string(position));
        p.position = position;
        // Position sends no PropertiesChanged signal, so Seeked is how listeners learn of the
        // jump.
        sd_bus_emit_signal(p.bus, kPath, kPlayer, "Seeked", "x", position);
    }
    // A stale call gets the same empty reply, so only the journal tells the two cases apart.
    return sd_bus_reply_method_return(m, "");
}

int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<Player*>(userdata)->status.c_str());
}

// The value does not advance while the status is Playing; it holds until SetPosition, Next or
// Previous changes it, which keeps readings predictable.
int getPosition(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "x", static_cast<Player*>(userdata)->position);
}

int getVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "d", static_cast<Player*>(userdata)->volume);
}

int getShuffle(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    // sd-bus passes the type "b" as an int, not as a one-byte bool.
    return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<Player*>(userdata)->shuffle));
}

int getLoop(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<Player*>(userdata)->loop.c_str());
}

// Serves both CanControl and CanSeek, which are declared constant and need no state.
int getTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
}

// Appends one key with its value wrapped in a variant, as a{sv} requires. The type must be a
// single basic type, since only its first character is used for the value. For "s" and "o" the
// value is the string pointer itself, for "x" the address of an int64. After the first error the
// remaining steps are skipped and that error is returned.
int entry(sd_bus_message* reply, const char* key, const char* type, const void* value) {
    int r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(reply, 's', key);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', type);
    if (r >= 0) r = sd_bus_message_append_basic(reply, type[0], value);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

// Builds the dictionary anew on each read, so it always matches the current track. Art URL and
// artists are left out entirely when empty, instead of being sent as empty values.
int getMetadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& p = *static_cast<Player*>(userdata);
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r >= 0) r = entry(reply, "mpris:trackid", "o", p.trackID.c_str());
    if (r >= 0) r = entry(reply, "xesam:title", "s", p.title.c_str());
    if (r >= 0) r = entry(reply, "xesam:album", "s", p.album.c_str());
    if (r >= 0) r = entry(reply, "mpris:length", "x", &p.length);
    if (r >= 0 && !p.artUrl.empty()) r = entry(reply, "mpris:artUrl", "s", p.artUrl.c_str());
    if (r >= 0 && !p.artists.empty()) {
        // Artists are an array of strings, which entry cannot write, so this entry is built by
        // hand. The list borrows the strings' own buffers and ends with a null, which is how
        // append_strv finds its end.
        std::vector<char*> list;
        for (auto& artist : p.artists) list.push_back(artist.data());
        list.push_back(nullptr);
        r = sd_bus_message_open_container(reply, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append_basic(reply, 's', "xesam:artist");
        if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "as");
        if (r >= 0) r = sd_bus_message_append_strv(reply, list.data());
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

int setVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata, sd_bus_error*) {
    auto& p = *static_cast<Player*>(userdata);
    double volume = 0;
    const int r = sd_bus_message_read(value, "d", &volume);
    if (r < 0) return r;
    // The journal gets two decimals, so 0.5 becomes "Volume 0.50", while the stored value keeps
    // full precision. No range is applied: 1.5 is kept as it is.
    char text[64];
    std::snprintf(text, sizeof text, "Volume %.2f", volume);
    note(p, text);
    p.volume = volume;
    changed(p, "Volume");
    return 1;
}

int setShuffle(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata, sd_bus_error*) {
    auto& p = *static_cast<Player*>(userdata);
    // Reading "b" writes a whole int, so a bool variable would be too small to receive it.
    int on = 0;
    const int r = sd_bus_message_read(value, "b", &on);
    if (r < 0) return r;
    note(p, on ? "Shuffle true" : "Shuffle false");
    p.shuffle = on != 0;
    changed(p, "Shuffle");
    return 1;
}

int setLoop(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata, sd_bus_error*) {
    auto& p = *static_cast<Player*>(userdata);
    const char* loop = nullptr;
    const int r = sd_bus_message_read(value, "s", &loop);
    if (r < 0) return r;
    note(p, std::string("LoopStatus ") + loop);
    // Copies the text, because the pointer read above belongs to the message. Whatever string
    // arrives is accepted and stored.
    p.loop = loop;
    changed(p, "LoopStatus");
    return 1;
}

// Entries common to both tables, beginning with the start marker that sd-bus needs first. There is
// no comma at the end, so each table adds its own before going on. The offset 0 in the properties
// means their handlers receive the Player pointer unchanged.
#define PLAYER_COMMON                                                                                \
    SD_BUS_VTABLE_START(0), SD_BUS_METHOD("PlayPause", "", "", playPause, SD_BUS_VTABLE_UNPRIVILEGED), \
        SD_BUS_METHOD("Next", "", "", next, SD_BUS_VTABLE_UNPRIVILEGED),                             \
        SD_BUS_METHOD("Previous", "", "", previous, SD_BUS_VTABLE_UNPRIVILEGED),                     \
        SD_BUS_METHOD("SetPosition", "ox", "", setPosition, SD_BUS_VTABLE_UNPRIVILEGED),             \
        SD_BUS_PROPERTY("PlaybackStatus", "s", getStatus, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),   \
        SD_BUS_PROPERTY("Metadata", "a{sv}", getMetadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),   \
        /* Left out of GetAll, as some players do: readers must ask for it on its own. */         \
        SD_BUS_PROPERTY("Position", "x", getPosition, 0, SD_BUS_VTABLE_PROPERTY_EXPLICIT),           \
        SD_BUS_PROPERTY("CanControl", "b", getTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),                \
        SD_BUS_PROPERTY("CanSeek", "b", getTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),                   \
        SD_BUS_WRITABLE_PROPERTY("Volume", "d", getVolume, setVolume, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE)

// This is the table used unless --no-shuffle-loop is given; it adds the two optional properties,
// both writable.
const sd_bus_vtable kFullPlayer[] = {
    PLAYER_COMMON,
    SD_BUS_WRITABLE_PROPERTY("Shuffle", "b", getShuffle, setShuffle, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_WRITABLE_PROPERTY("LoopStatus", "s", getLoop, setLoop, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

// Shuffle and LoopStatus are optional in MPRIS.
const sd_bus_vtable kPlainPlayer[] = {PLAYER_COMMON, SD_BUS_VTABLE_END};

// Returns 2 for a bad command line, which main passes on as exit status; failures during setup or
// on the bus give 1.
int usage() {
    std::fprintf(stderr, "usage: mpris-standin --name NAME [--journal FILE] [options]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Player p;
    std::string name;
    std::string journal;
    bool plain = false;
    bool silent = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The two flags without a value are tested before this is used, so they may come last,
        // whereas a final --title ends in usage. The next argument is taken as the value whatever
        // it looks like: "--title --silent" sets the title to "--silent".
        const bool hasValue = i + 1 < argc;
        if (arg == "--no-shuffle-loop") plain = true;
        else if (arg == "--silent") silent = true;
        else if (!hasValue) return usage();
        else if (arg == "--name") name = argv[++i];
        else if (arg == "--journal") journal = argv[++i];
        else if (arg == "--title") p.title = argv[++i];
        else if (arg == "--artist") p.artists.emplace_back(argv[++i]);
        else if (arg == "--album") p.album = argv[++i];
        else if (arg == "--length-us") p.length = std::strtoll(argv[++i], nullptr, 10);
        else if (arg == "--position-us") p.position = std::strtoll(argv[++i], nullptr, 10);
        else if (arg == "--status") p.status = argv[++i];
        else if (arg == "--track-id") p.trackID = argv[++i];
        else if (arg == "--art-url") p.artUrl = argv[++i];
        else if (arg == "--volume") p.volume = std::strtod(argv[++i], nullptr);
        else return usage();
    }
    if (name.empty()) return usage();
    if (!journal.empty()) {
        // Append mode keeps the lines already in the file.
        p.journal = std::fopen(journal.c_str(), "a");
        if (!p.journal) return 1;
    }

    if (sd_bus_open_user(&p.bus) < 0) return 1;
    sd_bus_slot* slot = nullptr;
    // A silent player registers no object at all. Otherwise the address of p goes in here as the
    // userdata of all handlers.
    if (!silent &&
        sd_bus_add_object_vtable(p.bus, &slot, kPath, kPlayer, plain ? kPlainPlayer : kFullPlayer, &p) < 0)
        return 1;
    const std::string busName = "org.mpris.MediaPlayer2." + name;
    // With flags 0 the request neither queues nor replaces an owner, so a name already taken ends
    // the process with 1.
    if (sd_bus_request_name(p.bus, busName.c_str(), 0) < 0) return 1;
    if (silent) {
        // Owns the name and never reads the bus again: every call to it stays unanswered.
        for (;;) pause();
    }
    // A positive result means work was done and more may be queued, so processing repeats until it
    // returns 0. Only then is it right to wait, here without a time limit; waiting earlier could
    // leave messages that were already read unhandled.
    for (;;) {
        const int r = sd_bus_process(p.bus, nullptr);
        if (r < 0) return 1;
        if (r > 0) continue;
        if (sd_bus_wait(p.bus, UINT64_MAX) < 0) return 1;
    }
}
