#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ports/PlayerScripts.h"
#include "platform/ScriptHost.h"
#include "wire/AudioState.h"

namespace brevanto::audio::musicscripts {

// The AppleScript texts that read and drive Music's AirPlay output, byte for byte: four-blank
// indents, lines joined with one line feed, none after the last.

// Sends Music to the Mac alone and lifts a nearly silent Mac to full volume.
extern const std::string_view macOnly;
// {sound volume, mute, selected speaker names, Mac listening quietly, Mac volume raised}.
extern const std::string_view route;
// One row per AirPlay speaker: {name, kind, selected, sound volume, available}.
extern const std::string_view speakers;
// {track id, playlist id, position, player state} before a restart.
extern const std::string_view restartState;
extern const std::string_view quit;
// The names of the devices Music can reach.
extern const std::string_view availableNames;
// Keeps the Mac in the route at volume 1 after a restart.
extern const std::string_view macAtOne;
extern const std::string_view playerState;

// A name, escaped (backslash first, then the double quote) and put between double quotes, so it
// stays one string literal whatever it holds.
std::string quoted(std::string_view text);
// A helper volume (0...1) as Music's 0...100: 0 at or below 0 (NaN too), halves away from zero.
long musicVolume(float volume);

// Routes Music to these speakers, with the Mac kept at volume 1 when `keepMac`; the Mac-only
// script for no speakers.
std::string setSpeakers(const std::vector<std::string>& names, bool keepMac);
std::string selectSpeaker(const std::string& name, bool on);
std::string setSpeakerVolume(const std::string& name, float volume);
std::string setMusicVolume(float volume);
std::string setMusicMute(bool muted);
// Plays on where the restart interrupted: the track in its playlist, else in the library, else
// whatever Music plays; then back to the position in whole seconds.
std::string resume(const std::string& trackID, const std::string& listID, long position);

// What Music's route reply says: the route (none when Music plays on the Mac alone or the reply
// is short), and whether the script lifted the Mac's volume.
struct RouteReading {
    std::optional<MusicAirPlay> route;
    bool raised = false;
};
RouteReading parseRoute(const ScriptValue& reply);
// The rows of the device list that have a name and at least four items, in order.
std::vector<brevanto::PlayerScripts::MusicSpeakerReading> parseSpeakers(const ScriptValue& reply);

}  // namespace brevanto::audio::musicscripts
