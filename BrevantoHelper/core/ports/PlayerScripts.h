#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/PortTypes.h"
#include "wire/AudioState.h"
#include "wire/NowPlaying.h"

namespace brevanto {

// Runs the players' scripts one at a time on its own queue. Completions come back on the
// main loop; a failure carries the script error's description.
class PlayerScripts {
public:
    // One row of Music's AirPlay device list.
    struct MusicSpeakerReading {
        AirPlaySpeaker speaker;
        bool available = true;
        friend bool operator==(const MusicSpeakerReading&, const MusicSpeakerReading&) = default;
    };
    // (speaker name, volume 0...1) to bring back after a Music restart, in the caller's order.
    using RestoreList = std::vector<std::pair<std::string, float>>;

    virtual ~PlayerScripts() = default;

    // Whether the player's application is installed. Any thread.
    virtual bool isInstalled(Player player) const = 0;
    // Whether the player's application runs now. Any thread.
    virtual bool isRunning(Player player) const = 0;
    // The automation permission, from a cache younger than 10 s unless `fresh`; none when
    // the player is not running and nothing cached serves.
    virtual void access(Player player, bool fresh, std::function<void(std::optional<PlayerAccess>)> done) = 0;
    // The bench report, one or more lines.
    virtual void bench(Player player, std::function<void(std::string report)> done) = 0;

    virtual void setMusicVolume(float volume, ErrorCompletion done) = 0;
    virtual void setMusicMute(bool muted, ErrorCompletion done) = 0;
    virtual void setSpeakerVolume(const std::string& name, float volume, ErrorCompletion done) = 0;
    virtual void selectSpeaker(const std::string& name, bool on, ErrorCompletion done) = 0;
    virtual void setMusicSpeakers(const std::vector<std::string>& names, bool keepMac, ErrorCompletion done) = 0;

    // Music's AirPlay route; none when Music plays on the Mac alone, is not running or fails.
    virtual void musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) = 0;
    // Music's AirPlay devices; none when Music is not running or fails.
    virtual void musicSpeakers(std::function<void(std::optional<std::vector<MusicSpeakerReading>>)> done) = 0;
    // Quits and relaunches Music, then routes it to the restored speakers; holds the scripts
    // queue for up to about 30 s.
    virtual void restartMusic(RestoreList restoring, bool keepMac, ErrorCompletion done) = 0;
};

}  // namespace brevanto
