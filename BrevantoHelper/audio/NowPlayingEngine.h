#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/PlayerScripts.h"
#include "core/ports/NowPlayingEngine.h"
#include "support/ImmediateNote.h"
#include "platform/PlatformBundle.h"
#include "platform/RunningApps.h"
#include "runtime/Observable.h"

namespace brevanto::audio {

// Knows what Music and Spotify play and hands each change a phone would notice to onChange.
// Reads come from the players' notifications, their launches and quits, and a 5 s poll while a
// phone watches. Main loop only; scripts run on the PlayerScripts actor.
class NowPlayingEngine final : public brevanto::NowPlayingEngine, public std::enable_shared_from_this<NowPlayingEngine> {
public:
    static constexpr Duration pollInterval = std::chrono::seconds(5);
    static constexpr Duration launchWait = std::chrono::seconds(2);
    static constexpr Duration favoriteHold = std::chrono::seconds(3);
    static constexpr double positionTolerance = 1.5;  // seconds
    static constexpr Duration catalogBackOff = std::chrono::seconds(2);
    static constexpr std::size_t keptReadTimes = 200;
    static constexpr std::size_t keptCovers = 30;

    // What one notification of a player said.
    struct NoteInfo {
        std::string title;
        std::string artist;
        std::string album;
        PlaybackState state = PlaybackState::stopped;
        double duration = 0;  // seconds
        std::optional<double> position;
        std::string trackID;
        bool operator==(const NoteInfo&) const = default;
    };

    using CoverCompletion = std::function<void(std::optional<codec::Bytes>)>;
    // The catalogue's cover for a track: none when it has no match or the image cannot be had.
    using CatalogCover = std::function<void(const std::string& title, const std::string& artist,
                                            const std::string& album, CoverCompletion done)>;

    static std::shared_ptr<NowPlayingEngine> make(PlatformPtr platform, std::shared_ptr<PlayerScripts> scripts);
    NowPlayingEngine(PlatformPtr platform, std::shared_ptr<PlayerScripts> scripts);
    ~NowPlayingEngine() override;

    // brevanto::NowPlayingEngine
    std::shared_ptr<brevanto::PlayerScripts> scripts() const override { return scripts_; }
    void startWatching() override;
    std::optional<NowPlaying> snapshot() const override;
    void refreshIfDue(const std::string& reason, std::function<void()> done) override;
    void cover(const std::string& trackID, CoverCompletion done) override;
    void perform(const PlayerCommand& command, Player player, ErrorCompletion done) override;
    void requestAccess(Player player, std::function<void()> done) override;
    bool watching() const override { return watching_; }
    void setWatching(bool watching) override;
    bool catalogLookup() const override { return catalogLookup_; }
    void setCatalogLookup(bool allowed) override { catalogLookup_ = allowed; }
    void clearCatalogMisses() override { catalogMisses_.clear(); }
    std::vector<double> readTimes() const override { return {readTimes_.begin(), readTimes_.end()}; }

    // The catalogue lookup for Music's covers; none: no lookup is made.
    CatalogCover catalogCover;

    // Refreshes one player now; `done` (optional) after it published.
    void refresh(Player player, const std::string& reason, std::function<void()> done = {});
    // A player's notification, as the centre delivers it.
    void handlePlayerNote(const Notification& note, Player player);
    static NoteInfo noteInfo(const Notification& note, Player player);
    // The value a player without access shows: what its last notification said.
    std::optional<NowPlaying> placeholder(Player player, PlayerAccess access) const;
    // Whether `candidate` differs from the value last pushed in a way a phone would notice.
    bool shouldPush(const std::optional<NowPlaying>& candidate) const;

    // Read-only views for tests and the model.
    const std::optional<NowPlaying>& current() const { return current_; }
    std::optional<Player> active() const { return active_; }
    const std::map<Player, NowPlaying>& latest() const { return latest_; }
    std::size_t coverCount() const { return covers_.size(); }
    bool hasCover(const std::string& trackID) const { return covers_.count(trackID) != 0; }
    bool polling() const { return watchGeneration_ != 0; }

private:
    // A command for a player that is installed and running: by Automation, else the media key.
    void performPresent(const PlayerCommand& command, Player player, ErrorCompletion done);
    void publish(Player refreshed);
    void storeCover(const std::string& trackID, const codec::Bytes& data);
    void schedulePoll(std::uint64_t generation);
    void workspaceNote(const WorkspaceNote& note);
    MainLoopPtr mainLoop() const { return platform_->runtime.mainLoop; }
    // Answers everyone waiting for the track's cover.
    void coverFound(const std::string& trackID, const std::optional<codec::Bytes>& data);
    double secondsSince(TimePoint then) const;

    PlatformPtr platform_;
    std::shared_ptr<PlayerScripts> scripts_;
    std::optional<NowPlaying> current_;
    std::map<Player, NowPlaying> latest_;
    std::map<Player, NoteInfo> notes_;
    std::optional<Player> active_;
    TimePoint pushedAt_;
    std::vector<Subscription> observers_;
    std::vector<std::shared_ptr<ImmediateNote>> playerNotes_;
    // The poll loop: 0 when not polling; each start takes a new number, and a step whose number
    // is no longer current ends the loop (so a loop stopped during its refresh never re-arms).
    std::uint64_t watchGeneration_ = 0;
    std::uint64_t nextGeneration_ = 0;
    TimerID pollTimer_ = 0;
    std::map<std::string, codec::Bytes> covers_;
    std::deque<std::string> coverOrder_;
    // Covers being looked for, by track id: everyone who asked meanwhile gets the one answer.
    std::map<std::string, std::vector<CoverCompletion>> coverWaiters_;
    std::deque<double> readTimes_;
    bool watching_ = false;
    struct FavoriteSet {
        TimePoint at;
        bool value = false;
    };
    std::optional<FavoriteSet> favoriteSet_;
    std::optional<TimePoint> lastAsked_;  // none: the distant past
    std::map<std::string, TimePoint> catalogMisses_;
    bool catalogLookup_ = true;
};

}  // namespace brevanto::audio
