#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/Observable.h"

namespace brevanto {

// What one player's org.mpris.MediaPlayer2.Player interface reports. Everything but the
// status is optional in MPRIS and stays absent when the player leaves it out.
struct MprisPlayerState {
    std::string playbackStatus;  // "Playing", "Paused", "Stopped", as the player spells it
    std::optional<std::string> title;
    std::vector<std::string> artists;
    std::optional<std::string> album;
    std::optional<std::int64_t> length;  // µs
    std::optional<std::string> trackID;  // an object path
    std::optional<std::string> artUrl;
    std::optional<std::int64_t> position;  // µs
    std::optional<double> volume;          // 1.0 is full volume
    std::optional<bool> shuffle;
    std::optional<std::string> loopStatus;  // "None", "Track", "Playlist"
};

// A failed call: the D-Bus error's name and message.
struct MprisError {
    std::string name;
    std::string message;

    // The player did not answer in time.
    bool timedOut() const;
    // The player is not on the bus (never was, or left).
    bool gone() const;
    // The player has no such method or property.
    bool unknown() const;
};

struct MprisRead {
    std::optional<MprisPlayerState> state;  // set exactly when `error` is not
    std::optional<MprisError> error;
};

// A player appearing on the bus, leaving it, or announcing a change of its Player properties.
struct MprisChange {
    enum class Kind { appeared, left, changed };
    Kind kind = Kind::changed;
    std::string busName;
};

// The MPRIS players on a session bus. One thread of its own owns the connection, keeps the
// list of players (NameOwnerChanged) and their playback status (PropertiesChanged), and sends
// every call asynchronously with the call time-out, so a player that never answers costs only
// its own caller that time-out: other callers, other players and the list go on meanwhile.
// Calls block their caller; any thread.
class MprisPlayers {
public:
    static constexpr const char* namePrefix = "org.mpris.MediaPlayer2.";
    static constexpr const char* spotifyName = "org.mpris.MediaPlayer2.spotify";

    // None when no session bus answers. `address` empty: the user's session bus
    // (DBUS_SESSION_BUS_ADDRESS, else the runtime folder's).
    static std::shared_ptr<MprisPlayers> connect(Duration callTimeout = std::chrono::seconds(2),
                                                 const std::string& address = {});
    ~MprisPlayers();
    MprisPlayers(const MprisPlayers&) = delete;
    MprisPlayers& operator=(const MprisPlayers&) = delete;

    // Whether the connection still works.
    bool connected() const;
    // The bus names of the players, in name order.
    std::vector<std::string> players() const;
    // The player that stands for Spotify: Spotify's own while it is on the bus, otherwise the
    // first playing player in name order, otherwise the first one in name order.
    std::optional<std::string> chosen() const;

    MprisRead read(const std::string& busName);
    // PlayPause, Next, Previous, Play, Pause, Stop: methods without arguments.
    std::optional<MprisError> call(const std::string& busName, const std::string& method);
    std::optional<MprisError> setPosition(const std::string& busName, const std::string& trackID,
                                          std::int64_t microseconds);
    using Value = std::variant<bool, double, std::string>;
    std::optional<MprisError> setProperty(const std::string& busName, const std::string& property, const Value& value);

    // Runs `observer` on the connection's thread for each change; it must not call back into
    // this object's blocking calls.
    [[nodiscard]] Subscription observe(std::function<void(const MprisChange&)> observer);

    struct State;

private:
    explicit MprisPlayers(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace brevanto
