#include "wire/NowPlaying.h"

namespace brevanto {

std::string_view bundleID(Player player) {
  return player == Player::spotify ? "com.spotify.client" : "com.apple.Music";
}

PlaybackState playbackState(std::string_view playerState) {
  // ASCII lower-casing gives the same answer as full Unicode here: no non-ASCII letter
  // lower-cases into "playing" or "paused".
  std::string lower(playerState);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "playing") return PlaybackState::playing;
  if (lower == "paused") return PlaybackState::paused;
  return PlaybackState::stopped;
}

std::string_view PlayerCommand::name() const {
  return std::visit([](const auto& c) -> std::string_view { return c.tag; }, value);
}

}  // namespace brevanto
