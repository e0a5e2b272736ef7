#pragma once

#include <set>

#include "audio/PlayerScripts.h"
#include "platform/PlayerControl.h"

namespace brevanto::audio {

// The players driven by their scripts: each call runs the one text that does it through the
// actor's run(), so texts are compiled once and a player that timed out is left alone. Reads
// use the records script, and the spike script for good once the records script failed and the
// spike's worked. On the actor's queue only, like run(); owned by the actor.
class ScriptPlayerControl final : public PlayerControl {
public:
    explicit ScriptPlayerControl(PlayerScripts& scripts) : scripts_(scripts) {}

    std::optional<bool> isInstalled(Player player) override;
    std::optional<bool> isRunning(Player player) override;
    PlayerResult<std::optional<NowPlaying>> read(Player player) override;
    std::optional<PlayerFailure> playPause(Player player) override;
    std::optional<PlayerFailure> next(Player player) override;
    std::optional<PlayerFailure> previous(Player player) override;
    std::optional<PlayerFailure> seek(Player player, double seconds) override;
    std::optional<PlayerFailure> setVolume(Player player, std::int64_t volume) override;
    std::optional<PlayerFailure> setShuffle(Player player, bool on) override;
    std::optional<PlayerFailure> setRepeat(Player player, RepeatMode mode) override;
    std::optional<PlayerFailure> favourite(Player player, bool on) override;
    PlayerResult<PlayerArtwork> artwork(Player player) override;

    // The players that read with the spike.
    const std::set<Player>& spikeOnly() const { return spikeOnly_; }

private:
    std::optional<PlayerFailure> perform(const PlayerCommand& command, Player player);

    PlayerScripts& scripts_;
    std::set<Player> spikeOnly_;
};

}  // namespace brevanto::audio
