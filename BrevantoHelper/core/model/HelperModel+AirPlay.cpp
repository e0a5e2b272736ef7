// Music's AirPlay reading and routing, and the headphones wait.
//
// Readings and route changes interleave on the main loop while their scripts wait on the
// player scripts queue; the epoch, the change counter and the wish keep a reading from
// storing a route that a change in flight is about to replace.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "core/model/DecimalText.h"
#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "runtime/BackgroundPool.h"

namespace brevanto {

namespace {

// How long a speaker must stay in a bad state, reading after reading, before speakerStatus flags
// it. It serves both clocks, stuck and unreachable, so a short gap while speakers are switching is
// not reported to the phone.
constexpr auto kJudgement = seconds(4.0);
// setMeterSource hands this to the meter as its source and compares against it to see whether the
// source changes.
constexpr const char* kAirPlayHelper = "com.apple.AirPlayXPCHelper";

std::string joinedNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + logSafe(name);
    return out;
}

// Where the Bluetooth scan runs when the model was given no pool; it may block.
std::shared_ptr<BackgroundPool> scanPool(const HelperModel& model) {
    // A pool set on the model wins, so the fallback below is built only when a scan first needs
    // it.
    if (model.backgroundPool) return model.backgroundPool;
    // Never destroyed: its thread must not be joined by static destructors at exit.
    static auto* pool = new std::shared_ptr<BackgroundPool>(std::make_shared<ThreadPool>(1, "brevanto.bluetooth"));
    return *pool;
}

// Looks for an output whose UID contains the address, and if there is none, posts itself again
// with the next check number. Only a weak pointer is held between looks, so a pending look does
// not keep the model alive. The first match ends the search, whether or not the output could then
// be set.
void checkHeadphonesOutput(std::weak_ptr<HelperModel> weak, std::string address, std::string key, int check) {
    auto model = weak.lock();
    if (!model) return;
    const AudioState state = model->audio->readState();
    for (const auto& device : state.outputs) {
        // The UID is raised to upper case because awaitHeadphonesOutput built the key in upper
        // case, with hyphens.
        std::string uid = device.uid;
        std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return std::toupper(c); });
        if (uid.find(key) == std::string::npos) continue;

        // The id and name are copied into the closures because `state` is gone by the time they
        // run.
        model->audio->apply(
            [id = device.id](AudioControl& audio) { return audio.setDefaultOutput(id); },
            [weak, name = device.name, address](ErrorText error) {
                auto model = weak.lock();
                if (!model) return;
                log("[bluetooth] " + logSafe(name) + " is the output" + (error ? ": " + logSafe(*error) : std::string()));
                if (model->headphones) {
                    // Removed here, ahead of the next reading, so the push below no longer lists
                    // these headphones among the paired ones.
                    std::erase_if(*model->headphones, [&](const auto& h) { return h.address == address; });
                }
                model->pushAudio();
                // Music playing to AirPlay speakers does not follow the Mac's default output, so
                // it has to be routed back before it can be heard in the headphones. The reading
                // afterwards replaces the local guess with Music's own answer.
                if (model->musicIsOnSpeakers()) {
                    model->musicBackToMac([model](ErrorText routeError) {
                        log(std::string("[airplay] music back to the Mac") +
                            (routeError ? ": " + logSafe(*routeError) : ""));
                        model->readAirPlay([] {});
                    });
                }
            });
        return;
    }
    model->mainLoop()->postAfter(milliseconds(250), [weak, address, key, check] {
        // Looks 1 to 40 happen at 0, 0.25, ... 9.75 s, and the search gives up 0.25 s after the
        // last, about 10 s in. The count is tested after the wait, so look 40 still takes place.
        if (check >= 40) {
            if (weak.lock()) log("[bluetooth] connected " + logSafe(address) + ", but no output appeared");
            return;
        }
        checkHeadphonesOutput(weak, address, key, check + 1);
    });
}

}  // namespace

// The route whose volume and mute the phone should see and control; nullopt means the Mac's own
// output. A paused Spotify does not hide the route, only one that is playing.
std::optional<MusicAirPlay> HelperModel::musicAirPlayForAudio() const {
    if (!musicAirPlay) return std::nullopt;
    // While Spotify plays, the Mac's own volume is what the phone controls.
    if (auto playing = nowPlaying->snapshot();
        playing && playing->player == Player::spotify && playing->state == PlaybackState::playing) {
        return std::nullopt;
    }
    return musicAirPlay;
}

bool HelperModel::musicIsOnSpeakers() const {
    // The wish answers first because the stored route can lag behind it. With a wish for the Mac
    // alone, which is an empty set, this is false even while musicAirPlay still holds the old
    // speakers.
    if (routeWish) return !routeWish->speakers.empty();
    if (musicAirPlay) return true;
    return musicSpeakers && std::any_of(musicSpeakers->begin(), musicSpeakers->end(),
                                        [](const auto& speaker) { return speaker.selected; });
}

// Sets the gain on each call but touches the source only when it differs. storeAirPlay calls this
// for each reading that changed something, and without the early return each such call would
// restart a running meter.
void HelperModel::setMeterSource(bool airPlayOnly) {
    meter->setGain(airPlayOnly ? 30.0f : 1.0f);
    const std::optional<std::string> wanted = airPlayOnly ? std::optional<std::string>(kAirPlayHelper) : std::nullopt;
    if (meter->listenTo == wanted) return;
    meter->listenTo = wanted;
    log(airPlayOnly ? "[meter] hears AirPlay's part for the Mac alone, silent on the Mac"
                    : "[meter] hears the whole Mac again");
    // A running meter restarts so the new source takes effect at once.
    if (meter->running()) {
        stopMeter();
        meter->start();
    }
}

std::string HelperModel::describeMusicAirPlay(const MusicAirPlay& route) {
    // In float: 0.45f * 100 is 45 there, 44.99... in double.
    const float percent = route.volume * 100.0f;
    // Converting NaN, infinity or an out-of-range float to int is undefined, so those are logged
    // as 0. float(INT_MAX) rounds up to 2147483648, and the strict comparison keeps the largest
    // accepted value below it.
    const int whole = std::isfinite(percent) && std::fabs(percent) < float(INT_MAX) ? static_cast<int>(percent) : 0;
    return "to " + joinedNames(route.speakers) + " at " + std::to_string(whole);
}

// Turns a raw reading into the list phones see, judging each speaker by how long it has been in
// its state. Two clocks, keyed by speaker name, remember when a bad state began: unreachableSince
// for speakers selected but stuck, revivableSince for those not available yet seen on the network.
std::optional<std::vector<AirPlaySpeaker>> HelperModel::speakerStatus(
    const std::optional<std::vector<PlayerScripts::MusicSpeakerReading>>& readings) {
    // Without a reading nothing is known about the time in between, so both clocks start over.
    if (!readings) {
        unreachableSince.clear();
        revivableSince.clear();
        return std::nullopt;
    }
    const TimePoint now = mainLoop()->now();
    const std::set<std::string> seen = airPlayNetwork->seen();
    const auto storedHas = [this](const std::string& name) {
        return musicSpeakers && std::any_of(musicSpeakers->begin(), musicSpeakers->end(),
                                            [&](const AirPlaySpeaker& s) { return s.name == name; });
    };

    std::vector<AirPlaySpeaker> out;
    for (const auto& reading : *readings) {
        AirPlaySpeaker speaker = reading.speaker;
        // A copy, because `speaker` is moved into the list below while the name is still needed as
        // a key.
        const std::string name = speaker.name;
        if (reading.speaker.stuck.value_or(false)) {
            // try_emplace keeps the first time and ignores later ones. Stuck first at 10 s, a
            // speaker is still unflagged at 12 s (2 < 4) and flagged at 14 s (4 >= 4). One good
            // reading erases the entry and the count begins again.
            const TimePoint since = unreachableSince.try_emplace(name, now).first->second;
            speaker.stuck = now - since >= kJudgement;
        } else {
            unreachableSince.erase(name);
            speaker.stuck = false;
        }
        speaker.unreachable = false;
        // A selected speaker stays listed even when not available; its trouble shows through
        // `stuck` instead.
        if (reading.available || reading.speaker.selected) {
            revivableSince.erase(name);
            out.push_back(std::move(speaker));
        } else if (seen.count(name)) {
            // On the network but not available: left out until the state has lasted kJudgement,
            // then listed as unreachable. If the stored list already has it, it stays in
            // meanwhile, unflagged, so it does not vanish and come back on the phone.
            const TimePoint since = revivableSince.try_emplace(name, now).first->second;
            if (now - since >= kJudgement) {
                speaker.unreachable = true;
                out.push_back(std::move(speaker));
            } else if (storedHas(name)) {
                out.push_back(std::move(speaker));
            }
        } else {
            // Neither available nor on the network: the speaker is left out and its clock
            // forgotten.
            revivableSince.erase(name);
        }
    }

    // Logged when the flag first appears, not again while a stored speaker keeps it.
    const auto report = [&](std::optional<bool> AirPlaySpeaker::*flag, const char* why) {
        std::vector<std::string> names;
        for (const auto& speaker : out) {
            if ((speaker.*flag).value_or(false)) names.push_back(speaker.name);
        }
        if (names.empty()) return;
        // The test covers the whole stored list, not each name: while one stored speaker carries
        // the flag, another that gains it is not logged.
        if (musicSpeakers && std::any_of(musicSpeakers->begin(), musicSpeakers->end(),
                                         [&](const AirPlaySpeaker& s) { return (s.*flag).value_or(false); })) {
            return;
        }
        log("[airplay] Music cannot reach " + joinedNames(names) + " " + why);
    };
    // Both reports compare with musicSpeakers as the previous reading left it, so they must run
    // before storeAirPlay replaces it.
    report(&AirPlaySpeaker::stuck, "(selected, not available)");
    report(&AirPlaySpeaker::unreachable, "(not available, but on the network)");
    return out;
}

// Reads in a chain: Music's route, its speakers, then the paired headphones, and hands all three
// to storeAirPlay together. `done` runs even when storeAirPlay drops the reading, so it signals
// the end of a reading, not new state.
void HelperModel::readAirPlay(std::function<void()> done) {
    if (connected->empty()) {
        // With no phone connected nothing is read. What was stored is cleared and pushed once;
        // later calls find nothing left to clear.
        if (musicAirPlay || musicSpeakers || headphones) {
            musicAirPlay.reset();
            musicSpeakers.reset();
            headphones.reset();
            pushAudio();
        }
        // Posted, not called directly, so `done` runs only after readAirPlay has returned.
        mainLoop()->post([done = std::move(done)] {
            if (done) done();
        });
        return;
    }
    auto self = shared_from_this();
    // Taken before the first script is asked, so any route change that starts or ends during the
    // chain makes it differ in storeAirPlay.
    const std::int64_t epoch = routeEpoch;
    std::shared_ptr<PlayerScripts> scripts = nowPlaying->scripts();
    scripts->musicRoute([self, scripts, epoch, done = std::move(done)](std::optional<MusicAirPlay> route) mutable {
        // A second hop: other scripts may run between the two reads.
        scripts->musicSpeakers([self, epoch, route = std::move(route), done = std::move(done)](
                                   std::optional<std::vector<PlayerScripts::MusicSpeakerReading>> readings) mutable {
            auto speakers = self->speakerStatus(readings);
            std::shared_ptr<AudioControl> audio = self->audio;
            // Only the audio control goes to the pool's thread; the model is touched again when
            // the result is back on the main loop.
            scanPool(*self)->run(
                self->mainLoop(), [audio] { return audio->pairedHeadphones(); },
                [self, epoch, route = std::move(route), speakers = std::move(speakers),
                 done = std::move(done)](std::vector<Headphones> list) mutable {
                    self->storeAirPlay(epoch, std::move(route), std::move(speakers), std::move(list));
                    if (done) done();
                });
        });
    });
}

// Three filters stand before the store: an overlapping route change, an unfulfilled wish, and a
// reading equal to the stored one. `routing` catches a change still in flight, the epoch one that
// finished meanwhile.
void HelperModel::storeAirPlay(std::int64_t epoch, std::optional<MusicAirPlay> route,
                               std::optional<std::vector<AirPlaySpeaker>> speakers, std::vector<Headphones> list) {
    // A reading that overlapped a route change may show the old route: drop it whole.
    if (routing != 0 || routeEpoch != epoch) return;
    if (routeWish) {
        std::set<std::string> selected;
        if (speakers) {
            for (const auto& speaker : *speakers) {
                if (speaker.selected) selected.insert(speaker.name);
            }
        }
        // Music may need a moment to show a new route. A reading that disagrees with the wish is
        // dropped until the deadline; one that agrees, or the first after the deadline, ends the
        // wish and is stored. Without a speaker list the selection counts as empty, which matches
        // a wish for the Mac alone.
        if (selected != routeWish->speakers && mainLoop()->now() < routeWish->until) return;
        routeWish.reset();
    }
    // An unset `headphones` counts as a change, so the first reading is stored and pushed even
    // when it finds nothing.
    if (route == musicAirPlay && speakers == musicSpeakers && headphones && *headphones == list) return;

    headphones = std::move(list);
    // Logged only when music moves between the Mac and AirPlay, not when the speakers or the
    // volume change.
    if (route.has_value() != musicAirPlay.has_value()) {
        log("[airplay] music " + (route ? describeMusicAirPlay(*route) : std::string("through the Mac")));
    }
    musicAirPlay = std::move(route);
    musicSpeakers = std::move(speakers);
    setMeterSource(musicAirPlay && musicAirPlay->macListening.value_or(false));
    pushAudio();
}

// Runs `step` as a route change to `targets`, shielded from readings, and on success updates the
// stored state without waiting for one. An empty `targets` means the Mac alone.
void HelperModel::routeMusic(std::vector<std::string> targets, RouteStep step,
                                               ErrorCompletion done) {
    routing += 1;
    routeEpoch += 1;
    // The raised epoch doubles as the change's id. From epoch 5, the change gets 6 and leaves 7
    // when it ends, so readings begun at 5 or 6 are both dropped.
    const std::int64_t id = routeEpoch;
    routeWish = RouteWish{std::set<std::string>(targets.begin(), targets.end()), mainLoop()->now() + seconds(3.0), id};
    auto self = shared_from_this();
    step([self, targets = std::move(targets), id, done = std::move(done)](ErrorText error) {
        // A counter, not a flag: with two changes overlapping, readings stay out until both have
        // ended.
        self->routing -= 1;
        self->routeEpoch += 1;
        if (!error) {
            if (targets.empty()) {
                self->musicAirPlay.reset();
                self->setMeterSource(false);
            }
            if (self->musicAirPlay) {
                // Only the names change here; volume and the other values stay as last read until
                // the next reading.
                self->musicAirPlay->speakers = targets;
            } else if (!targets.empty()) {
                // The next reading brings Music's new route.
                done(error);
                return;
            }
            if (self->musicSpeakers) {
                for (auto& speaker : *self->musicSpeakers) {
                    speaker.selected = std::find(targets.begin(), targets.end(), speaker.name) != targets.end();
                }
            }
            self->pushAudio();
        } else if (self->routeWish && self->routeWish->id == id) {
            // Only this change's own wish is withdrawn. A later change has put its own in place,
            // with another id, and that one must stand.
            self->routeWish.reset();
        }
        done(error);
    });
}

void HelperModel::musicBackToMac(ErrorCompletion done) {
    std::shared_ptr<PlayerScripts> scripts = nowPlaying->scripts();
    // An empty list is Music's Mac-only script.
    RouteStep step = [scripts](ErrorCompletion done) { scripts->setMusicSpeakers({}, false, std::move(done)); };
    routeMusic({}, std::move(step), std::move(done));
}

namespace {

// The common path of repair and revive. The restart goes through routeMusic, so readings taken
// while Music is down cannot overwrite the stored speakers.
void restartMusic(const std::shared_ptr<HelperModel>& model, HelperModel::RestoreList speakers, bool keepMac, bool revive) {
    std::vector<std::string> names;
    for (const auto& entry : speakers) names.push_back(entry.first);
    const TimePoint start = model->mainLoop()->now();
    std::shared_ptr<PlayerScripts> scripts = model->nowPlaying->scripts();
    HelperModel::RouteStep step = [scripts, speakers, keepMac](ErrorCompletion done) {
        scripts->restartMusic(speakers, keepMac, std::move(done));
    };
    model->routeMusic(names, std::move(step), [model, names, start, revive](ErrorText error) {
        std::string line = "[airplay] Music restarted in " + oneDecimal(toSeconds(model->mainLoop()->now() - start)) + " s";
        if (error) {
            line += ": " + logSafe(*error);
        } else if (revive) {
            line += ", playing to ";
            for (std::size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + logSafe(names[i]);
        } else {
            line += ", playing to the speakers again";
        }
        log(line);
        // The restarted Music is judged afresh: a speaker must be stuck for the full kJudgement
        // again before it is flagged.
        model->unreachableSince.clear();
        if (revive) model->revivableSince.clear();
        // Lowered on failure too, or no further restart could be told apart from one still
        // running.
        model->repairingMusic = false;
        model->readAirPlay([] {});
    });
}

}  // namespace

// Keeps the revivableSince clocks, which only a revive clears.
void HelperModel::repairMusic(RestoreList speakers, bool keepMac) {
    restartMusic(shared_from_this(), std::move(speakers), keepMac, false);
}

void HelperModel::reviveMusicSpeakers(RestoreList speakers, bool keepMac) {
    restartMusic(shared_from_this(), std::move(speakers), keepMac, true);
}

// Builds the search key from the address: "aa:bb:0c" becomes "AA-BB-0C". The address itself goes
// along unchanged, because the headphones list is matched by it.
void HelperModel::awaitHeadphonesOutput(const std::string& address) {
    std::string key = address;
    std::replace(key.begin(), key.end(), ':', '-');
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    checkHeadphonesOutput(weak_from_this(), address, key, 1);
}

// The 2 s AirPlay timer.
void HelperModel::airPlayTimerFired() { airPlayTick(); }

}  // namespace brevanto
