#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/PlayerScripts.h"
#include "support/PortTypes.h"
#include "wire/Codec.h"
#include "wire/NowPlaying.h"

namespace brevanto {

// What Music and Spotify play, pushed when it changes. Main loop.
class NowPlayingEngine {
public:
    virtual ~NowPlayingEngine() = default;

    // The actor that runs every script of the engine.
    virtual std::shared_ptr<PlayerScripts> scripts() const = 0;

    // Registers the observers and reads the running players once. Called once.
    virtual void startWatching() = 0;
    // The value last pushed, its position brought up to date while playing.
    virtual std::optional<NowPlaying> snapshot() const = 0;
    // Refreshes at most once a second.
    virtual void refreshIfDue(const std::string& reason, std::function<void()> done) = 0;
    // The current track's cover; none when there is none.
    virtual void cover(const std::string& trackID, std::function<void(std::optional<codec::Bytes>)> done) = 0;
    virtual void perform(const PlayerCommand& command, Player player, ErrorCompletion done) = 0;
    virtual void requestAccess(Player player, std::function<void()> done) = 0;

    // While true the engine polls; only a change acts.
    virtual bool watching() const = 0;
    virtual void setWatching(bool watching) = 0;
    // Online cover lookup allowed.
    virtual bool catalogLookup() const = 0;
    virtual void setCatalogLookup(bool allowed) = 0;
    // Forgets the tracks whose catalogue lookup found nothing.
    virtual void clearCatalogMisses() = 0;
    // Durations in milliseconds of the recent player reads, oldest first.
    virtual std::vector<double> readTimes() const = 0;

    std::function<void(const std::optional<NowPlaying>&)> onChange;
    LogLine log = [](const std::string&) {};
};

}  // namespace brevanto
