#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ScriptHost.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedScriptHost.h"

namespace brevanto {

namespace simplayers {
inline constexpr const char* music = "com.apple.Music";
inline constexpr const char* spotify = "com.spotify.client";
inline constexpr const char* musicPath = "/System/Applications/Music.app";
inline constexpr const char* spotifyPath = "/Applications/Spotify.app";
}  // namespace simplayers

struct SimulatedTrack {
    std::string name;
    std::string artist;
    std::string album;
    double duration = 0;  // seconds
    // Music: the persistent ID (16 hexadecimal digits); Spotify: the track's id.
    std::string id;
    std::optional<bool> favorited;  // none: Music says nothing about it
    ScriptValue::Bytes artwork;     // Music's raw artwork; empty: the track has none
    std::string artworkURL;         // Spotify's artwork address
    bool operator==(const SimulatedTrack&) const = default;
};

// One player app of the simulated desktop: Music or Spotify.
struct SimulatedPlayer {
    std::string bundleID;
    std::string state = "stopped";  // "playing", "paused" or "stopped"
    // The tracks it plays in order; next and previous move through them.
    std::vector<SimulatedTrack> queue;
    std::size_t current = 0;  // index into queue, when it is not empty
    double position = 0;      // seconds at `positionAt`; it moves on while playing
    TimePoint positionAt{};
    bool shuffle = false;
    std::string repeat = "off";          // "off", "one" or "all"; Spotify knows only on and off
    std::optional<int> soundVolume = 50;  // none: reading it fails
    // Music's library playlist 1: where favourites are looked up and set.
    std::vector<SimulatedTrack> library;
    Duration scriptTime = Duration::zero();  // how long each of its scripts takes
    // False: it never answers; each script fails with the time-out (-1712) after scriptTime.
    bool answers = true;

    const SimulatedTrack* track() const { return current < queue.size() ? &queue[current] : nullptr; }
    // The position now, capped at the track's duration.
    double positionNow(TimePoint now) const;
};

struct PlayersState {
    std::map<std::string, SimulatedPlayer> players;  // by bundle id, once installed
};

// The texts the simulated players understand, by operation: each operation is one exact text,
// or an anchored expression for the texts that carry a value. Whoever installs the players
// hands the book over; tests hand over their own golden copies, so a production text that
// drifted is refused at compile time.
struct PlayerScriptBook {
    std::map<std::string, std::string> texts;     // operation -> exact text
    std::map<std::string, std::string> patterns;  // operation -> anchored expression
    // Adds `other`'s entries; an operation in both takes `other`'s.
    void merge(const PlayerScriptBook& other);
};

// The operations the simulated players carry out. The names are the book's keys; "<p>" is
// "music" or "spotify".
namespace playerops {
// Reads: "<p>.records", "<p>.spike".
// Commands: "<p>.playpause", "<p>.next", "<p>.previous"; patterns "<p>.shuffle" (true|false),
// "<p>.repeat" (music: off|one|all; spotify: true|false), "<p>.seek" (seconds), "<p>.volume"
// (integer); "music.favorite.true", "music.favorite.false".
// Covers: "music.artwork", "spotify.artworkURL".
// Bench: "<p>.bench.position", "<p>.bench.properties", "<p>.bench.trackProperties",
// "music.bench.twoRecords", "spotify.bench.fiveEvents".
// Music's AirPlay: "music.airplay.*", see musicAirPlayBehaviours().
}  // namespace playerops

// What a player does for one operation: run on the caller's queue, without the world's lock.
using PlayerBehaviour = ScriptsState::Behaviour;

// The operations' behaviours: the reads, commands, covers and bench (SimulatedPlayers.cpp), and
// Music's AirPlay (SimulatedPlayers+AirPlay.cpp).
std::map<std::string, PlayerBehaviour> playerBehaviours();
std::map<std::string, PlayerBehaviour> musicAirPlayBehaviours();

// The simulated Music and Spotify: their apps, their state, and the scripts they answer. A
// script run for a player that does not run starts it in the background; one the user refused
// Automation for fails with -1743; one not yet decided prompts as the real system does.
// Playback changes post "com.apple.Music.playerInfo" or "com.spotify.client.PlaybackStateChanged".
class SimulatedPlayers {
public:
    explicit SimulatedPlayers(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    // Installs the player's app (not running) with its state; an installed one is kept.
    void install(const std::string& bundleID);
    // Starts it (a new pid) and returns the pid; a running one keeps its pid.
    std::int32_t launch(const std::string& bundleID);
    void quit(const std::string& bundleID);
    bool running(const std::string& bundleID) const;

    // Changes the player's state under the world's lock, then posts its playback note when the
    // state, track or position moved.
    void change(const std::string& bundleID, const std::function<void(SimulatedPlayer& player)>& edit);
    // A copy of the player's state.
    SimulatedPlayer player(const std::string& bundleID) const;

    // Teaches the world's script host every text of `book`. An operation without a behaviour
    // throws std::invalid_argument, so a book and the players cannot drift apart quietly.
    void teach(const PlayerScriptBook& book);

    // Posts the player's playback note now (the apps post one on every change).
    static void postPlaybackNote(SimulatedDesktop& world, const std::string& bundleID);

private:
    SimulatedDesktopPtr world_;
};

// The demo world's players: Music playing a few tracks with Automation allowed, Spotify
// installed. What they understand comes from the book the caller teaches them.
void seedDemoPlayers(const SimulatedDesktopPtr& world);

}  // namespace brevanto
