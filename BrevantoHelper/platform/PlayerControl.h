#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wire/NowPlaying.h"

namespace brevanto {

// Why a player did not do what it was asked.
struct PlayerFailure {
    enum class Kind {
        notInstalled,
        notRunning,    // the player does not run: nothing was asked
        gone,          // the player left, or was not there, when it was asked
        timedOut,      // the player did not answer in time
        noSuchObject,  // the player has no such thing (no current track, no such property)
        notAllowed,    // the user did not allow this helper to control the player
        failed,        // the player answered with an error
        unasked,       // the form could not ask the player at all; `message` says why
    };
    Kind kind = Kind::failed;
    std::string message;
    // The form's own number for the error, where it has one.
    std::optional<std::int64_t> code;
    bool operator==(const PlayerFailure&) const = default;
};

// A value, or the error that took its place.
template <class T, class E>
class ValueOr {
public:
    ValueOr(T value) : value_(std::in_place_index<0>, std::move(value)) {}
    ValueOr(E error) : value_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return value_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(value_); }
    T& value() { return std::get<0>(value_); }
    const E& error() const { return std::get<1>(value_); }
    bool operator==(const ValueOr&) const = default;

private:
    std::variant<T, E> value_;
};

template <class T>
using PlayerResult = ValueOr<T, PlayerFailure>;

// A track's cover as the player hands it over: its bytes, or an address to load it from.
struct PlayerArtwork {
    std::optional<std::vector<std::uint8_t>> bytes;  // empty: the track lists none
    std::optional<std::string> url;                  // none: the player names none
};

// The music players as the now-playing rules drive them. Blocking: the caller runs it on its
// own serial queue, one call at a time. Commands answer none on success.
class PlayerControl {
public:
    virtual ~PlayerControl() = default;

    // Whether the player is installed / runs, where this form knows; none: ask the app
    // catalogue and the workspace.
    virtual std::optional<bool> isInstalled(Player player) = 0;
    virtual std::optional<bool> isRunning(Player player) = 0;

    // The player's reading; none when it is stopped.
    virtual PlayerResult<std::optional<NowPlaying>> read(Player player) = 0;

    virtual std::optional<PlayerFailure> playPause(Player player) = 0;
    virtual std::optional<PlayerFailure> next(Player player) = 0;
    virtual std::optional<PlayerFailure> previous(Player player) = 0;
    virtual std::optional<PlayerFailure> seek(Player player, double seconds) = 0;
    // 0...100, the player's own volume.
    virtual std::optional<PlayerFailure> setVolume(Player player, std::int64_t volume) = 0;
    virtual std::optional<PlayerFailure> setShuffle(Player player, bool on) = 0;
    virtual std::optional<PlayerFailure> setRepeat(Player player, RepeatMode mode) = 0;
    virtual std::optional<PlayerFailure> favourite(Player player, bool on) = 0;

    // The current track's cover.
    virtual PlayerResult<PlayerArtwork> artwork(Player player) = 0;
};

}  // namespace brevanto
