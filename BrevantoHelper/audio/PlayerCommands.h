#pragma once

#include <string>

#include "audio/PlayerScripts.h"

namespace brevanto::audio {

// The script that carries out `command` on `player`: one line `tell application id "<id>" to
// <command>` except Music's favourite, which marks the library's copies too. A favourite on
// Spotify has no script: it gives the error "Spotify has no favourites".
PlayerScripts::Result<std::string> commandScript(const PlayerCommand& command, Player player);

// Seconds as a script writes them: the shortest text that reads back as the same double, with
// at least one digit after the point (90 -> "90.0", 12.25 -> "12.25").
std::string secondsText(double seconds);

// The covers' scripts.
extern const std::string kMusicArtworkScript;
extern const std::string kSpotifyArtworkURLScript;

}  // namespace brevanto::audio
