// The two music players, the commands a phone sends them, and what they play.
#pragma once

#include "wire/Codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brevanto {

// bundleID tests only for spotify and gives any other value Music's identifier, so a third player
// needs its own branch there.
enum class Player { music, spotify };
enum class RepeatMode { off, one, all };
enum class PlaybackState { playing, paused, stopped };
enum class PlayerAccess { allowed, notAsked, denied };
// The order is load-bearing: the system key type is derived from the position.
enum class MediaKey { playPause, next, previous };

}  // namespace brevanto

namespace brevanto::codec {
// The strings stand in enumerator order: "spotify" at index 1 pairs with Player::spotify, whose
// value is 1. Adding or moving an enumerator means changing the entries and the array size too,
// here and in the specializations below.
template <>
struct EnumNames<Player> {
  static constexpr std::array<std::string_view, 2> names{"music", "spotify"};
};
template <>
struct EnumNames<RepeatMode> {
  static constexpr std::array<std::string_view, 3> names{"off", "one", "all"};
};
template <>
struct EnumNames<PlaybackState> {
  static constexpr std::array<std::string_view, 3> names{"playing", "paused", "stopped"};
};
template <>
struct EnumNames<PlayerAccess> {
  static constexpr std::array<std::string_view, 3> names{"allowed", "notAsked", "denied"};
};
template <>
struct EnumNames<MediaKey> {
  static constexpr std::array<std::string_view, 3> names{"playPause", "next", "previous"};
};
}  // namespace brevanto::codec

namespace brevanto {

// "com.apple.Music" or "com.spotify.client".
std::string_view bundleID(Player player);

// A player's state text as its script reports it: "playing" and "paused" in any letter case,
// everything else (the empty text too) is stopped.
PlaybackState playbackState(std::string_view playerState);

// A command for a player, in the same one-key form as Message: {"seek":{"seconds":42.5}}.
struct PlayerCommand {
  // A case without a payload lists no fields, so its tag alone tells it apart and two values of it
  // are always equal.
  struct playPause {
    static constexpr std::string_view tag = "playPause";
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const playPause&) const = default;
  };
  struct next {
    static constexpr std::string_view tag = "next";
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const next&) const = default;
  };
  struct previous {
    static constexpr std::string_view tag = "previous";
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const previous&) const = default;
  };
  // The payload key is "_0" although the member is called value, so shuffle{true} takes the form
  // {"shuffle":{"_0":true}}. Renaming the member leaves that form alone; editing the string
  // changes it.
  struct shuffle {
    static constexpr std::string_view tag = "shuffle";
    bool value = false;
    static constexpr auto fields() { return std::tuple{codec::field("_0", &shuffle::value)}; }
    bool operator==(const shuffle&) const = default;
  };
  struct repeatMode {
    static constexpr std::string_view tag = "repeatMode";
    RepeatMode value = RepeatMode::off;
    static constexpr auto fields() { return std::tuple{codec::field("_0", &repeatMode::value)}; }
    bool operator==(const repeatMode&) const = default;
  };
  struct seek {
    static constexpr std::string_view tag = "seek";
    double seconds = 0;
    static constexpr auto fields() { return std::tuple{codec::field("seconds", &seek::seconds)}; }
    bool operator==(const seek&) const = default;
  };
  struct favorite {
    static constexpr std::string_view tag = "favorite";
    bool value = false;
    static constexpr auto fields() { return std::tuple{codec::field("_0", &favorite::value)}; }
    bool operator==(const favorite&) const = default;
  };
  struct ownVolume {
    static constexpr std::string_view tag = "ownVolume";
    std::int64_t value = 0;  // 0...100
    static constexpr auto fields() { return std::tuple{codec::field("_0", &ownVolume::value)}; }
    bool operator==(const ownVolume&) const = default;
  };

  using Variant = std::variant<playPause, next, previous, shuffle, repeatMode, seek, favorite, ownVolume>;
  Variant value;  // starts as playPause

  // A default-constructed variant holds its first alternative, so playPause must stay first in
  // Variant to remain the default.
  PlayerCommand() = default;
  // Lets a case convert implicitly, as in PlayerCommand c = PlayerCommand::seek{42.5}. The
  // constraint removes this overload for types the variant can't be built from.
  template <class Case>
    requires std::is_constructible_v<Variant, Case>
  PlayerCommand(Case c) : value(std::move(c)) {}
  // A Variant argument also meets the template's constraint; this overload wins because a
  // non-template is preferred on an equal match.
  PlayerCommand(Variant v) : value(std::move(v)) {}

  // Visits the active case and returns its tag, so each alternative must declare one. The view
  // points at static storage and outlives the command.
  std::string_view name() const;
  bool operator==(const PlayerCommand&) const = default;
};

struct NowPlaying {
  Player player = Player::music;
  PlaybackState state = PlaybackState::stopped;
  std::string title;
  std::string artist;
  std::string album;
  double duration = 0;  // seconds
  double position = 0;  // seconds
  // An empty optional is distinct from false, RepeatMode::off or a volume of 0, so test for
  // presence before reading the value.
  std::optional<bool> shuffle;
  std::optional<RepeatMode> repeatMode;
  std::optional<bool> favorited;
  std::string trackID;
  PlayerAccess access = PlayerAccess::notAsked;
  std::optional<std::int64_t> ownVolume;  // 0...100

  // Compares every member, position included, so two values for the same track a second apart are
  // unequal.
  bool operator==(const NowPlaying&) const = default;
  // Pairs each key with its member. A new member joins the equality check by itself but appears
  // here only when an entry is added.
  static constexpr auto fields() {
    using S = NowPlaying;
    return std::tuple{codec::field("player", &S::player),       codec::field("state", &S::state),
                      codec::field("title", &S::title),         codec::field("artist", &S::artist),
                      codec::field("album", &S::album),         codec::field("duration", &S::duration),
                      codec::field("position", &S::position),   codec::field("shuffle", &S::shuffle),
                      codec::field("repeatMode", &S::repeatMode), codec::field("favorited", &S::favorited),
                      codec::field("trackID", &S::trackID),     codec::field("access", &S::access),
                      codec::field("ownVolume", &S::ownVolume)};
  }
};

}  // namespace brevanto
