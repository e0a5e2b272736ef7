#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/PortTypes.h"
#include "wire/NowPlaying.h"

namespace brevanto {

// Runs the players' scripts one at a time on its own queue. Completions come back on the
// main loop; a failure carries the script error's description.
class PlayerScripts {
public:
    virtual ~PlayerScripts() = default;

    // Whether the player's application is installed. Any thread.
    virtual bool isInstalled(Player player) const = 0;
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
};

}  // namespace brevanto
