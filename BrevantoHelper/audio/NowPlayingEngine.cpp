/*
 * Keeps the last reading of each player in latest_, picks one of them as active_ and tells
 * onChange when what it shows has really changed. Player notifications, app launches and quits,
 * polls, commands and access answers all lead to refresh, which asks for access, reads the player
 * through its scripts and hands the result to publish. Callbacks hold the engine weakly, so work
 * that ends after it is gone is dropped, mostly without its completion being called. Covers take a
 * path of their own: cache, then the player, then the catalog.
 */
#include "audio/NowPlayingEngine.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "link/LogSafe.h"
#include "mac/MacButtons.h"
#include "platform/NotificationCenter.h"
#include "platform/RunningApps.h"
#include "platform/SettingsPanes.h"

namespace brevanto::audio {

namespace {

std::string caseName(Player player) { return std::string(codec::rawValue(player)); }

const char* noteName(Player player) {
    return player == Player::music ? "com.apple.Music.playerInfo" : "com.spotify.client.PlaybackStateChanged";
}

// Answers nothing for a missing id and for an app that is not one of the players, which is how
// workspaceNote ignores other apps.
std::optional<Player> playerWithBundleID(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    for (Player player : codec::allCases<Player>()) {
        if (*id == bundleID(player)) return player;
    }
    return std::nullopt;
}

// to_chars ignores the locale, so the log has a point whatever the user's region: 12.34 gives
// "12.3".
std::string oneDecimal(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, written.ptr);
}

// Whole seconds and the rest are converted apart, which keeps the fraction of a millisecond:
// 1,234,567,890 ns gives 1000 + 234.56789 = 1234.56789 ms.
double millisecondsOf(Duration elapsed) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return static_cast<double>(nanos / 1'000'000'000) * 1000.0 + static_cast<double>(nanos % 1'000'000'000) / 1e6;
}

bool isPlaying(const NowPlaying& value) { return value.state == PlaybackState::playing; }

// Only these three commands have a key that can stand in for a script; for the others
// performPresent has to answer with an error.
std::optional<MediaKey> mediaKeyFor(const PlayerCommand& command) {
    if (std::holds_alternative<PlayerCommand::playPause>(command.value)) return MediaKey::playPause;
    if (std::holds_alternative<PlayerCommand::next>(command.value)) return MediaKey::next;
    if (std::holds_alternative<PlayerCommand::previous>(command.value)) return MediaKey::previous;
    return std::nullopt;
}

}  // namespace

// The engine must be owned by a shared_ptr: its methods take weak_from_this(), which is empty for
// an object on the stack, and every callback would then do nothing.
std::shared_ptr<NowPlayingEngine> NowPlayingEngine::make(PlatformPtr platform, std::shared_ptr<PlayerScripts> scripts) {
    return std::make_shared<NowPlayingEngine>(std::move(platform), std::move(scripts));
}

// The clock is read through the platform_ member because the parameter has already been moved
// from; this needs platform_ declared ahead of pushedAt_.
NowPlayingEngine::NowPlayingEngine(PlatformPtr platform, std::shared_ptr<PlayerScripts> scripts)
    : platform_(std::move(platform)), scripts_(std::move(scripts)), pushedAt_(platform_->runtime.mainLoop->now()) {}

NowPlayingEngine::~NowPlayingEngine() {
    if (pollTimer_ != 0) mainLoop()->cancel(pollTimer_);
}

double NowPlayingEngine::secondsSince(TimePoint then) const { return toSeconds(mainLoop()->now() - then); }

// Start

void NowPlayingEngine::startWatching() {
    // The notes and observers made below are kept by the engine itself, so a strong reference in
    // their closures would keep it alive for good.
    std::weak_ptr<NowPlayingEngine> weak = weak_from_this();
    for (Player player : codec::allCases<Player>()) {
        auto note = ImmediateNote::create([weak, player](const Notification& notification) {
            if (auto self = weak.lock()) self->handlePlayerNote(notification, player);
        });
        if (platform_->notifications) platform_->notifications->addObserver(note, noteName(player));
        playerNotes_.push_back(std::move(note));
    }
    if (platform_->apps) {
        for (const char* name : {WorkspaceNote::didLaunch, WorkspaceNote::didTerminate}) {
            observers_.push_back(platform_->apps->observe(name, [weak](const WorkspaceNote& note) {
                if (auto self = weak.lock()) self->workspaceNote(note);
            }));
        }
    }
    // The running players, one after the other.
    auto players = std::make_shared<std::vector<Player>>();
    // The list is fixed here; a player launched later is picked up by its launch note instead.
    for (Player player : codec::allCases<Player>()) {
        if (scripts_->isRunning(player)) players->push_back(player);
    }
    // The function holds a shared pointer to itself so that it survives from one refresh to the
    // next. With two players running it is called with 0, 1 and 2, and the last call finds no
    // player and clears it.
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    *step = [weak, players, step](std::size_t index) {
        auto self = weak.lock();
        if (!self || index >= players->size()) {
            *step = nullptr;  // ends the cycle through the shared function
            return;
        }
        // The next player is read only once this one has been stored and published, so two start
        // readings never overlap.
        self->refresh((*players)[index], "start", [step, index] {
            if (*step) (*step)(index + 1);
        });
    };
    // Posted, so startWatching returns before the first reading begins.
    mainLoop()->post([step] {
        if (*step) (*step)(0);
    });
}

// The note is kept before the refresh because placeholder falls back on it when access is missing
// or the reading fails.
void NowPlayingEngine::handlePlayerNote(const Notification& note, Player player) {
    notes_[player] = noteInfo(note, player);
    refresh(player, "notification");
}

// Turns a player's notification into the fields a placeholder needs. Missing texts become empty
// and a missing duration becomes 0, so an incomplete note is still usable.
NowPlayingEngine::NoteInfo NowPlayingEngine::noteInfo(const Notification& note, Player player) {
    NoteInfo info;
    info.title = note.string("Name").value_or("");
    info.artist = note.string("Artist").value_or("");
    info.album = note.string("Album").value_or("");
    info.state = playbackState(note.string("Player State").value_or(""));
    if (player == Player::music) {
        if (auto id = note.integer("PersistentID")) {
            char buffer[32];
            // Sixteen upper-case hex digits, padded with zeros: an id of 255 becomes
            // 00000000000000FF. The 32 bytes leave room for the digits and the closing null.
            std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(*id));
            info.trackID = buffer;
        } else {
            // Without an id the track is known by its texts. The separator keeps title "AB" by "C"
            // apart from title "A" by "BC", and the prefix keeps these ids apart from the hex
            // ones.
            info.trackID = "n:" + info.title + "\x1F" + info.artist + "\x1F" + info.album;
        }
        // The note's duration is divided by 1000, so 215000 becomes 215. Spotify's position below
        // is taken as it comes; for Music it stays unset and a placeholder starts at 0.
        info.duration = note.number("Total Time").value_or(0) / 1000;
    } else {
        info.trackID = note.string("Track ID").value_or("");
        info.duration = note.number("Duration").value_or(0) / 1000;
        info.position = note.number("Playback Position");
    }
    return info;
}

void NowPlayingEngine::workspaceNote(const WorkspaceNote& note) {
    if (!note.app) return;
    const auto player = playerWithBundleID(note.app->bundleID);
    if (!player) return;
    std::weak_ptr<NowPlayingEngine> weak = weak_from_this();
    if (note.name == WorkspaceNote::didLaunch) {
        // A player that has just launched is given launchWait before it is read; the engine may be
        // gone by then, hence the weak reference.
        mainLoop()->postAfter(launchWait, [weak, player] {
            if (auto self = weak.lock()) self->refresh(*player, "app launched");
        });
    } else if (note.name == WorkspaceNote::didTerminate) {
        // No wait here: once the player no longer counts as running, refresh erases its entry and
        // publish moves on to another.
        refresh(*player, "app quit");
    }
}

// Refresh and publish

std::optional<NowPlaying> NowPlayingEngine::placeholder(Player player, PlayerAccess access) const {
    // Stands in for a reading with what the last notification said. No note, or one that says
    // stopped, gives nothing, and the refresh then erases the player's entry.
    auto found = notes_.find(player);
    if (found == notes_.end() || found->second.state == PlaybackState::stopped) return std::nullopt;
    const NoteInfo& note = found->second;
    NowPlaying value;
    value.player = player;
    value.state = note.state;
    value.title = note.title;
    value.artist = note.artist;
    value.album = note.album;
    value.duration = note.duration;
    value.position = note.position.value_or(0);
    value.trackID = note.trackID;
    // The access travels with the value, so cover can refuse a track that is known only from a
    // notification.
    value.access = access;
    return value;
}

// Every reading goes through here and ends in store, which publishes before it calls `done`; a
// caller's completion therefore sees the new state. `done` may be empty, and it is not called if
// the engine goes away meanwhile.
void NowPlayingEngine::refresh(Player player, const std::string& reason, std::function<void()> done) {
    std::weak_ptr<NowPlayingEngine> weak = weak_from_this();
    auto store = [weak, player, done](std::optional<NowPlaying> entry) {
        auto self = weak.lock();
        if (!self) return;
        // An empty entry means the player has nothing to show, so it is erased rather than kept:
        // publish treats any entry as a candidate.
        if (entry) {
            self->latest_[player] = std::move(*entry);
        } else {
            self->latest_.erase(player);
        }
        self->publish(player);
        if (done) done();
    };
    if (!scripts_->isRunning(player)) {
        // Posted rather than called, so `done` does not run inside the caller's own call to
        // refresh.
        mainLoop()->post([store] { store(std::nullopt); });
        return;
    }
    scripts_->access(player, false, [weak, player, reason, store](std::optional<PlayerAccess> answer) {
        auto self = weak.lock();
        if (!self) return;
        // No answer counts as not asked, which leads to the placeholder and not to a script.
        const PlayerAccess access = answer.value_or(PlayerAccess::notAsked);
        if (access != PlayerAccess::allowed) {
            store(self->placeholder(player, access));
            return;
        }
        // Taken after the access answer, so the logged time covers the wait for the scripts and
        // the reading, but not the access check.
        const TimePoint start = self->mainLoop()->now();
        using Reading = PlayerScripts::Result<std::optional<NowPlaying>>;
        self->scripts_->hop<Reading>([player](PlayerScripts& scripts) { return scripts.read(player); },
                                     [weak, player, reason, store, start](Reading reading) {
            auto self = weak.lock();
            if (!self) return;
            const double took = millisecondsOf(self->mainLoop()->now() - start);
            self->readTimes_.push_back(took);
            while (self->readTimes_.size() > keptReadTimes) self->readTimes_.pop_front();
            // A failed reading differs from an empty one: failure falls back on the last
            // notification and marks access as denied, while an empty result below means stopped
            // and erases the entry.
            if (!reading) {
                self->log("[nowplaying] read " + caseName(player) + " failed: " + logSafe(reading.error().description()));
                store(self->placeholder(player, PlayerAccess::denied));
                return;
            }
            const auto& value = reading.value();
            std::string summary = "stopped";
            if (value) {
                // The title is the player's: cleaned and cut like every outside text in the log.
                summary = std::string(codec::rawValue(value->state)) + " \"" + logSafe(value->title) + "\", own volume " +
                          (value->ownVolume ? std::to_string(*value->ownVolume) : std::string("unknown"));
            }
            self->log("[nowplaying] read " + caseName(player) + " (" + reason + ") in " + oneDecimal(took) +
                      " ms: " + summary);
            store(value);
        });
    });
}

// Chooses the player to show: the refreshed one if it plays, else any that plays, else the one
// shown before, else the refreshed one, else the first known. So if Spotify pauses while Music
// plays, Music takes over, but if both are paused the choice stays where it was.
void NowPlayingEngine::publish(Player refreshed) {
    auto has = [this](Player player) { return latest_.count(player) != 0; };
    std::optional<Player> chosen;
    if (has(refreshed) && isPlaying(latest_.at(refreshed))) {
        chosen = refreshed;
    } else {
        for (const auto& [player, value] : latest_) {
            if (isPlaying(value)) {
                chosen = player;
                break;
            }
        }
        if (!chosen && active_ && has(*active_)) chosen = active_;
        if (!chosen && has(refreshed)) chosen = refreshed;
        if (!chosen && !latest_.empty()) chosen = latest_.begin()->first;
    }
    active_ = chosen;

    std::optional<NowPlaying> candidate;
    // at() cannot throw here, because each branch above chose a player that has an entry.
    if (active_) candidate = latest_.at(*active_);

    // After a favorite command a reading may still carry the old value. Until a reading agrees,
    // favoriteHold runs out or the track changes, the commanded value is shown: set to true and
    // read as false on the same track, it stays true. Without this the mark would flip back and
    // forth.
    if (favoriteSet_ && candidate && candidate->favorited) {
        if (*candidate->favorited == favoriteSet_->value || secondsSince(favoriteSet_->at) > toSeconds(favoriteHold) ||
            !current_ || candidate->trackID != current_->trackID) {
            favoriteSet_.reset();
        } else {
            candidate->favorited = favoriteSet_->value;
        }
    }

    if (!shouldPush(candidate)) return;
    // current_ and pushedAt_ change only on a push, so shouldPush measures drift from what was
    // last told and small differences cannot add up unnoticed.
    current_ = candidate;
    pushedAt_ = mainLoop()->now();
    if (onChange) onChange(candidate);
}

// Compares everything but the position first, then the position with where playback should be by
// now. Pushed at 30 while playing and read 5 s later, 35 is expected; a reading of 35.2 is off by
// 0.2 and is pushed only if that exceeds positionTolerance. A paused track is expected not to
// move.
bool NowPlayingEngine::shouldPush(const std::optional<NowPlaying>& candidate) const {
    if (!candidate && !current_) return false;
    if (!candidate || !current_) return true;
    NowPlaying a = *candidate;
    NowPlaying b = *current_;
    a.position = 0;
    b.position = 0;
    if (a != b) return true;
    double expected = current_->position;
    if (isPlaying(*current_)) expected += secondsSince(pushedAt_);
    return std::fabs(candidate->position - expected) > positionTolerance;
}

// Carries the position forward from the last push without asking the player: 30 pushed 10 s ago
// gives 40. It stops at the duration, so 208 of 215 gives 215 and not 218; a duration of 0 means
// unknown and sets no limit.
std::optional<NowPlaying> NowPlayingEngine::snapshot() const {
    if (!current_ || !isPlaying(*current_)) return current_;
    NowPlaying value = *current_;
    value.position += secondsSince(pushedAt_);
    if (value.duration > 0 && value.position > value.duration) value.position = value.duration;
    return value;
}

void NowPlayingEngine::refreshIfDue(const std::string& reason, std::function<void()> done) {
    std::optional<Player> player;
    if (current_) {
        player = current_->player;
    } else {
        for (Player candidate : codec::allCases<Player>()) {
            if (scripts_->isRunning(candidate)) {
                player = candidate;
                break;
            }
        }
    }
    const TimePoint now = mainLoop()->now();
    // At most one reading a second by this route, and one exactly a second after the last is still
    // skipped. `done` runs either way, so the caller need not know whether a reading was made.
    if (!player || (lastAsked_ && now - *lastAsked_ <= std::chrono::seconds(1))) {
        mainLoop()->post(std::move(done));
        return;
    }
    // Set only when a refresh really starts; skipped calls do not push the next one further away.
    lastAsked_ = now;
    refresh(*player, reason, std::move(done));
}

// Polling

void NowPlayingEngine::setWatching(bool watching) {
    if (watching == watching_) return;
    watching_ = watching;
    // Cancelling stops a sleeping poll, but not a refresh already under way; the generation
    // handles that one.
    if (pollTimer_ != 0) mainLoop()->cancel(pollTimer_);
    pollTimer_ = 0;
    watchGeneration_ = 0;
    if (!watching) return;
    // Each start gets a new number. If watching stops and starts again during a refresh of chain
    // 1, that refresh finds generation 2 at its end and does not schedule, so two chains never
    // poll side by side.
    watchGeneration_ = ++nextGeneration_;
    schedulePoll(watchGeneration_);
}

// One sleep, then one refresh, then the next sleep, chained from the refresh's end.
void NowPlayingEngine::schedulePoll(std::uint64_t generation) {
    std::weak_ptr<NowPlayingEngine> weak = weak_from_this();
    pollTimer_ = mainLoop()->postAfter(pollInterval, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->watchGeneration_ != generation) return;
        // The timer has fired, so its id is forgotten before anything else; otherwise setWatching
        // or the destructor would cancel a spent id.
        self->pollTimer_ = 0;
        // A paused track is not read, as its position stands still; the chain just sleeps again,
        // and the player's own notification reports when it resumes.
        if (self->active_ && (!self->current_ || isPlaying(*self->current_))) {
            self->refresh(*self->active_, "watch", [weak, generation] {
                auto self = weak.lock();
                if (self && self->watchGeneration_ == generation) self->schedulePoll(generation);
            });
        } else {
            self->schedulePoll(generation);
        }
    });
}

// Commands and access

void NowPlayingEngine::perform(const PlayerCommand& command, Player player, ErrorCompletion done) {
    // A player that is not there takes no command, and the media key is not sent in its place:
    // it would reach whichever other player listens.
    std::weak_ptr<NowPlayingEngine> weak = weak_from_this();
    using Absence = std::optional<PlayerScripts::ScriptError>;
    // Both checks run with the player scripts, ahead of the command itself. The caller gets the
    // error's description, or no text when the command succeeds.
    scripts_->hop<Absence>(
        [player](PlayerScripts& scripts) -> Absence {
            if (!scripts.isInstalled(player)) return PlayerScripts::ScriptError::notInstalled();
            if (!scripts.isRunning(player)) return PlayerScripts::ScriptError::notRunning();
            return std::nullopt;
        },
        [weak, command, player, done = std::move(done)](Absence absent) {
            auto self = weak.lock();
            if (!self) return;
            if (absent) {
                done(absent->description());
                return;
            }
            self->performPresent(command, player, done);
        });
}

void NowPlayingEngine::performPresent(const PlayerCommand& command, Player player, ErrorCompletion done) {
    std::weak_ptr<NowPlayingEngine> weak = weak_from_this();
    scripts_->access(player, false, [weak, command, player, done = std::move(done)](std::optional<PlayerAccess> answer) {
        auto self = weak.lock();
        if (!self) return;
        // An empty answer also differs from allowed, so an unknown access takes the media key path
        // too.
        if (answer != PlayerAccess::allowed) {
            if (auto key = mediaKeyFor(command)) {
                // Posting waits on the display server: from the player queue, after its earlier commands.
                self->scripts_->hop<ErrorText>(
                    [platform = self->platform_, key = *key](PlayerScripts&) { return mac::postMediaKey(*platform, key); },
                    [done](ErrorText error) { done(std::move(error)); });
            } else {
                done("Automation not allowed");
            }
            return;
        }
        using Outcome = std::optional<PlayerScripts::ScriptError>;
        self->scripts_->hop<Outcome>([command, player](PlayerScripts& scripts) { return scripts.perform(command, player); },
                                     [weak, command, player, done](Outcome error) {
            auto self = weak.lock();
            if (!self) return;
            if (!error) {
                if (const auto* favorite = std::get_if<PlayerCommand::favorite>(&command.value)) {
                    // Noted before the refresh below, so the publish at its end already holds the
                    // new value against an old reading.
                    self->favoriteSet_ = FavoriteSet{self->mainLoop()->now(), favorite->value};
                }
            }
            ErrorText text = error ? ErrorText(error->description()) : std::nullopt;
            // The player is read again even after a failed command, and `done` comes last, so
            // whoever sent the command has the new state by the time it gets the answer.
            self->refresh(player, "command", [done, text] { done(text); });
        });
    });
}

void NowPlayingEngine::requestAccess(Player player, std::function<void()> done) {
    std::weak_ptr<NowPlayingEngine> weak = weak_from_this();
    scripts_->access(player, true, [weak, player, done = std::move(done)](std::optional<PlayerAccess> answer) {
        auto self = weak.lock();
        if (!self) return;
        // macOS does not prompt again after a refusal, so the user is taken to the Automation
        // settings, the one place to change it.
        if (answer == PlayerAccess::denied) {
            if (self->platform_->settingsPanes) self->platform_->settingsPanes->open(SettingsPane::automation);
            if (done) done();
            return;
        }
        // Already allowed, or no answer: there is nothing to ask, and `done` is called without a
        // refresh.
        if (answer != PlayerAccess::notAsked) {
            if (done) done();
            return;
        }
        // The prompt blocks until the user answers: never on the main loop.
        PlatformPtr platform = self->platform_;
        platform->runtime.pool->run(
            self->mainLoop(), [platform, player] { return automationPermission(*platform, player, true); },
            [weak, player, done](std::optional<PlayerAccess> asked) {
                auto self = weak.lock();
                if (!self) return;
                self->log("[nowplaying] access " + caseName(player) + " after asking: " +
                          (asked ? std::string(codec::rawValue(*asked)) : std::string("-")));
                self->scripts_->access(player, true, [weak, player, done](std::optional<PlayerAccess>) {
                    auto self = weak.lock();
                    if (!self) return;
                    self->refresh(player, "access", [done] {
                        if (done) done();
                    });
                });
            });
    });
}

// Covers

void NowPlayingEngine::cover(const std::string& trackID, CoverCompletion done) {
    // Answered from the cache through a post, so `done` does not run inside the call to cover.
    if (auto found = covers_.find(trackID); found != covers_.end()) {
        mainLoop()->post([done = std::move(done), data = found->second] { done(data); });
        return;
    }
    std::string reason;
    // The player is asked for the cover of whatever it plays, not of a given track, so only the
    // current track can be looked up. Others get an empty answer at once instead of the wrong
    // picture.
    if (!current_) {
        reason = "nothing playing";
    } else if (current_->trackID != trackID) {
        reason = "current track is " + logSafe(current_->trackID);
    } else if (current_->access != PlayerAccess::allowed) {
        reason = "Automation not allowed";
    }
    if (!reason.empty()) {
        log("[nowplaying] cover " + logSafe(trackID) + " not answered: " + reason);
        mainLoop()->post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    // A phone asking again while the cover is looked for waits for the same answer: the player
    // and the network are asked once.
    if (auto waiting = coverWaiters_.find(trackID); waiting != coverWaiters_.end()) {
        waiting->second.push_back(std::move(done));
        return;
    }
    // This entry also marks the lookup as under way; coverFound removes it, so every path below
    // has to end there or later requests for the track would wait forever.
    coverWaiters_[trackID].push_back(std::move(done));
    // A copy, because current_ may move to another track before the cover arrives; it is stored
    // under the track it was asked for.
    const NowPlaying playing = *current_;
    const TimePoint start = mainLoop()->now();
    std::weak_ptr<NowPlayingEngine> weak = weak_from_this();
    MainLoopPtr loop = mainLoop();
    auto arrived = [weak, playing, start](PlayerScripts::Cover data) {
        auto self = weak.lock();
        if (!self) return;
        if (data) {
            self->log("[nowplaying] cover " + caseName(playing.player) + " " + std::to_string(data->size()) + " bytes in " +
                      oneDecimal(millisecondsOf(self->mainLoop()->now() - start)) + " ms");
            self->storeCover(playing.trackID, *data);
            self->coverFound(playing.trackID, data);
            return;
        }
        const auto miss = self->catalogMisses_.find(playing.trackID);
        // A track the catalog did not have is not looked up there again until catalogBackOff has
        // passed, though the player itself is asked each time.
        const bool due = miss == self->catalogMisses_.end() || self->mainLoop()->now() - miss->second > catalogBackOff;
        // The catalog is tried only for Music, with a title to search by, and only when it is
        // switched on and connected.
        if (!self->catalogLookup_ || playing.player != Player::music || playing.title.empty() || !due ||
            !self->catalogCover) {
            self->coverFound(playing.trackID, std::nullopt);
            return;
        }
        self->catalogCover(playing.title, playing.artist, playing.album,
                           [weak, playing, start](std::optional<codec::Bytes> found) {
            auto self = weak.lock();
            if (!self) return;
            if (!found) {
                self->catalogMisses_[playing.trackID] = self->mainLoop()->now();
                self->coverFound(playing.trackID, std::nullopt);
                return;
            }
            self->log("[nowplaying] cover catalog " + std::to_string(found->size()) + " bytes in " +
                      oneDecimal(millisecondsOf(self->mainLoop()->now() - start)) + " ms");
            // Stored before the waiters are called, so one that asks again straight away is served
            // from the cache.
            self->storeCover(playing.trackID, *found);
            self->coverFound(playing.trackID, found);
        });
    };
    const Player player = playing.player;
    scripts_->post([loop, player, arrived = std::move(arrived)](PlayerScripts& scripts) mutable {
        // The cover comes through a completion rather than a return value, so it is posted back to
        // the loop by hand; `arrived` touches the engine's state and has to run there.
        scripts.cover(player, [loop, arrived = std::move(arrived)](PlayerScripts::Cover data) mutable {
            loop->post([arrived = std::move(arrived), data = std::move(data)]() mutable { arrived(std::move(data)); });
        });
    });
}

void NowPlayingEngine::coverFound(const std::string& trackID, const std::optional<codec::Bytes>& data) {
    auto waiting = coverWaiters_.find(trackID);
    if (waiting == coverWaiters_.end()) return;
    // The waiters are moved out and the entry erased before any is called: one that asks for the
    // same track again would otherwise grow the list being walked.
    std::vector<CoverCompletion> waiters = std::move(waiting->second);
    coverWaiters_.erase(waiting);
    for (auto& done : waiters) done(data);
}

void NowPlayingEngine::storeCover(const std::string& trackID, const codec::Bytes& data) {
    covers_[trackID] = data;
    // A track stored again moves to the back instead of being listed twice, since a second listing
    // would later evict a cover still counted as new.
    std::erase(coverOrder_, trackID);
    coverOrder_.push_back(trackID);
    // Each call adds at most one track, so dropping one is enough to keep the limit. The order is
    // that of storing, not of use: being served from the cache does not make a cover stay longer.
    if (coverOrder_.size() > keptCovers) {
        covers_.erase(coverOrder_.front());
        coverOrder_.pop_front();
    }
}

}  // namespace brevanto::audio
