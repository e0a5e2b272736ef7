// Music's own AirPlay output: its route, its devices, their volumes, and the restart.
#include "audio/PlayerScripts.h"

namespace brevanto::audio {

namespace {

PlayerScripts::ScriptError notAvailable() { return PlayerScripts::ScriptError::script("Music's AirPlay scripts are not available"); }

}  // namespace

std::optional<MusicAirPlay> PlayerScripts::musicRoute() { return std::nullopt; }

std::optional<std::vector<PlayerScripts::MusicSpeakerReading>> PlayerScripts::musicSpeakers() { return std::nullopt; }

std::optional<PlayerScripts::ScriptError> PlayerScripts::setMusicSpeakers(const std::vector<std::string>&, bool) {
    return notAvailable();
}

std::optional<PlayerScripts::ScriptError> PlayerScripts::restartMusic(const RestoreList&, bool) { return notAvailable(); }

std::optional<PlayerScripts::ScriptError> PlayerScripts::selectSpeaker(const std::string&, bool) { return notAvailable(); }

std::optional<PlayerScripts::ScriptError> PlayerScripts::setSpeakerVolume(const std::string&, float) {
    return notAvailable();
}

std::optional<PlayerScripts::ScriptError> PlayerScripts::setMusicVolume(float) { return notAvailable(); }

std::optional<PlayerScripts::ScriptError> PlayerScripts::setMusicMute(bool) { return notAvailable(); }

}  // namespace brevanto::audio
