/*
 * Keeps a stored picture of where Music plays (route, speakers, paired headphones) and carries out
 * changes to it. A timer drives tick, which calls read; two scripts and a pool job later the
 * result reaches store, which publishes differences through pushAudio. Changes and restarts go
 * through change, which raises epoch_ and leaves a wish, so that store can drop readings that
 * overlap the change or lag behind it. The object must be owned by a shared_ptr, because its
 * callbacks are built on shared_from_this and weak_from_this.
 */
#include "audio/MusicRouting.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "core/log/Log.h"
#include "support/DecimalText.h"
#include "link/LogSafe.h"
#include "runtime/BackgroundPool.h"

namespace brevanto {

namespace {

// How long a speaker must stay in trouble before it is flagged. With a reading every two seconds,
// trouble first seen at second 0 is still unflagged at 2 and flagged at about 4.
constexpr auto kJudgement = seconds(4.0);
constexpr auto kReadInterval = seconds(2.0);
constexpr auto kHeadphonesCheck = milliseconds(250);
// The first check runs at once and each of the 40 is followed by a 250 ms wait, so the search
// gives up after about 10 seconds.
constexpr int kHeadphonesChecks = 40;
constexpr const char* kAirPlayHelper = "com.apple.AirPlayXPCHelper";

std::string joinedNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + logSafe(name);
    return out;
}

}  // namespace

MusicRouting::MusicRouting(Parts parts, Hooks hooks) : parts_(std::move(parts)), hooks_(std::move(hooks)) {
    // The fallback pool has a single thread, so headphone lookups on it run one after another.
    if (!parts_.pool) parts_.pool = std::make_shared<ThreadPool>(1, "brevanto.bluetooth");
}

MusicRouting::~MusicRouting() { stop(); }

void MusicRouting::start(LogLine networkLog) {
    // The log is set before the network watch starts, so it is in place from the first event.
    parts_.network->log = std::move(networkLog);
    parts_.network->start();
    // A second start renews the log but adds no second timer; 0 means that none is set.
    if (timer_ != 0) return;
    // The timer holds only a weak reference, so it does not keep this object alive.
    std::weak_ptr<MusicRouting> weak = weak_from_this();
    timer_ = parts_.mainLoop->every(kReadInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

// Ends the ticks only. A reading under way holds its own reference and still reaches store.
void MusicRouting::stop() {
    if (timer_ != 0) parts_.mainLoop->cancel(timer_);
    timer_ = 0;
}

void MusicRouting::tick() {
    // A tick during a reading is simply lost.
    if (reading_ || (hooks_.asleep && hooks_.asleep())) return;
    // Guards ticks against each other, not against the direct calls of read after a restart or a
    // route change. It is cleared only by the callback, so read has to call done on each of its
    // paths, or no later tick would read again.
    reading_ = true;
    std::weak_ptr<MusicRouting> weak = weak_from_this();
    read([weak] {
        if (auto self = weak.lock()) self->reading_ = false;
    });
}

std::optional<MusicAirPlay> MusicRouting::routeForAudio() const {
    if (!route_) return std::nullopt;
    // While Spotify plays, the Mac's own volume is what the phone controls.
    if (auto playing = parts_.nowPlaying->snapshot();
        playing && playing->player == Player::spotify && playing->state == PlaybackState::playing) {
        // Only the answer is withheld: route_ stays stored and is returned again once Spotify
        // stops playing.
        return std::nullopt;
    }
    return route_;
}

bool MusicRouting::isOnSpeakers() const {
    // A pending wish outranks the stored state. After backToMac the wish is empty, so this is
    // false at once even while route_ still names speakers.
    if (wish_) return !wish_->speakers.empty();
    if (route_) return true;
    return speakers_ && std::any_of(speakers_->begin(), speakers_->end(),
                                    [](const auto& speaker) { return speaker.selected; });
}

void MusicRouting::setMeterSource(bool airPlayOnly) {
    SoundMeter& meter = *parts_.meter;
    meter.setGain(airPlayOnly ? 30.0f : 1.0f);
    const std::optional<std::string> wanted = airPlayOnly ? std::optional<std::string>(kAirPlayHelper) : std::nullopt;
    // store calls this for every changed reading; without this return the meter would restart each
    // time, even for a mere volume change.
    if (meter.listenTo == wanted) return;
    meter.listenTo = wanted;
    log(airPlayOnly ? "[meter] hears AirPlay's part for the Mac alone, silent on the Mac"
                    : "[meter] hears the whole Mac again");
    // A running meter restarts so the new source takes effect at once.
    if (meter.running()) {
        if (hooks_.stopMeter) hooks_.stopMeter();
        meter.start();
    }
}

std::string MusicRouting::describe(const MusicAirPlay& route) {
    // In float: 0.45f * 100 is 45 there, 44.99... in double.
    const float percent = route.volume * 100.0f;
    // Converting a float outside int's range is undefined, so NaN, infinity and huge values become
    // 0. The fraction is cut off: 0.458 shows as 45.
    const int whole = std::isfinite(percent) && std::fabs(percent) < float(INT_MAX) ? static_cast<int>(percent) : 0;
    return "to " + joinedNames(route.speakers) + " at " + std::to_string(whole);
}

// Turns one raw reading into the list to show. The two maps hold, by name, when a speaker was
// first seen stuck or first seen on the network but not available, so a flag needs trouble that
// lasts over several readings. speakers_ still holds the previous list here, as store replaces it
// later.
std::optional<std::vector<AirPlaySpeaker>> MusicRouting::speakerStatus(
    const std::optional<std::vector<PlayerScripts::MusicSpeakerReading>>& readings) {
    if (!readings) {
        // A failed reading proves nothing about any speaker, so both clocks start afresh with the
        // next good one.
        unreachableSince_.clear();
        revivableSince_.clear();
        return std::nullopt;
    }
    const TimePoint now = parts_.mainLoop->now();
    const std::set<std::string> seen = parts_.network->seen();
    const auto storedHas = [this](const std::string& name) {
        return speakers_ && std::any_of(speakers_->begin(), speakers_->end(),
                                        [&](const AirPlaySpeaker& s) { return s.name == name; });
    };

    std::vector<AirPlaySpeaker> out;
    for (const auto& reading : *readings) {
        AirPlaySpeaker speaker = reading.speaker;
        const std::string name = speaker.name;
        if (reading.speaker.stuck.value_or(false)) {
            // try_emplace keeps a time that is already there, so this is the first reading with
            // the trouble, not the latest.
            const TimePoint since = unreachableSince_.try_emplace(name, now).first->second;
            speaker.stuck = now - since >= kJudgement;
        } else {
            unreachableSince_.erase(name);
            speaker.stuck = false;
        }
        speaker.unreachable = false;
        // A selected speaker stays listed even when it is not available; the stuck flag tells that
        // story instead.
        if (reading.available || reading.speaker.selected) {
            revivableSince_.erase(name);
            out.push_back(std::move(speaker));
        } else if (seen.count(name)) {
            const TimePoint since = revivableSince_.try_emplace(name, now).first->second;
            if (now - since >= kJudgement) {
                speaker.unreachable = true;
                // During the four seconds a speaker already on the list stays there unflagged, so
                // it does not vanish and come back. One not yet listed stays hidden until it is
                // judged.
                out.push_back(std::move(speaker));
            } else if (storedHas(name)) {
                out.push_back(std::move(speaker));
            }
        } else {
            // Neither available, selected nor on the network: left out of the list, and a later
            // sighting begins a new four seconds.
            revivableSince_.erase(name);
        }
    }

    // Logged when the flag first appears, not again while a stored speaker keeps it.
    const auto report = [&](std::optional<bool> AirPlaySpeaker::*flag, const char* why) {
        std::vector<std::string> names;
        for (const auto& speaker : out) {
            if ((speaker.*flag).value_or(false)) names.push_back(speaker.name);
        }
        if (names.empty()) return;
        if (speakers_ && std::any_of(speakers_->begin(), speakers_->end(),
                                     [&](const AirPlaySpeaker& s) { return (s.*flag).value_or(false); })) {
            return;
        }
        log("[airplay] Music cannot reach " + joinedNames(names) + " " + why);
    };
    report(&AirPlaySpeaker::stuck, "(selected, not available)");
    report(&AirPlaySpeaker::unreachable, "(not available, but on the network)");
    return out;
}

void MusicRouting::read(std::function<void()> done) {
    if (!anyPhone()) {
        // Without a phone nothing is read. The old state is cleared and published once; later
        // calls find it empty and push nothing.
        if (route_ || speakers_ || headphones_) {
            route_.reset();
            speakers_.reset();
            headphones_.reset();
            pushAudio();
        }
        // Posted instead of called, so done runs after read has returned, as it does for a full
        // reading.
        parts_.mainLoop->post([done = std::move(done)] {
            if (done) done();
        });
        return;
    }
    auto self = shared_from_this();
    // Taken before the first script runs, so store can tell whether a change began or ended in the
    // meantime.
    const std::int64_t epoch = epoch_;
    std::shared_ptr<PlayerScripts> scripts = parts_.nowPlaying->scripts();
    scripts->musicRoute([self, scripts, epoch, done = std::move(done)](std::optional<MusicAirPlay> route) mutable {
        // A second hop: other scripts may run between the two reads.
        scripts->musicSpeakers([self, epoch, route = std::move(route), done = std::move(done)](
                                   std::optional<std::vector<PlayerScripts::MusicSpeakerReading>> readings) mutable {
            auto speakers = self->speakerStatus(readings);
            std::shared_ptr<AudioControl> audio = self->parts_.audio;
            // The lookup runs on the pool to keep the main loop free. Its job captures only the
            // audio object, so the worker touches no field of this one.
            self->parts_.pool->run(
                self->parts_.mainLoop, [audio] { return audio->pairedHeadphones(); },
                [self, epoch, route = std::move(route), speakers = std::move(speakers),
                 done = std::move(done)](std::vector<Headphones> list) mutable {
                    self->store(epoch, std::move(route), std::move(speakers), std::move(list));
                    if (done) done();
                });
        });
    });
}

void MusicRouting::store(std::int64_t epoch, std::optional<MusicAirPlay> route,
                         std::optional<std::vector<AirPlaySpeaker>> speakers, std::vector<Headphones> list) {
    // A reading that overlapped a route change may show the old route: drop it whole.
    if (changing_ != 0 || epoch_ != epoch) return;
    if (wish_) {
        std::set<std::string> selected;
        if (speakers) {
            for (const auto& speaker : *speakers) {
                if (speaker.selected) selected.insert(speaker.name);
            }
        }
        // Music may report the old selection for a while after a change. With a wish for Kitchen
        // made at second 10, a reading without it is dropped at 12, but accepted at 13, when the
        // wish expires. A matching reading ends the wish early. Speakers that could not be read
        // count as none selected.
        if (selected != wish_->speakers && parts_.mainLoop->now() < wish_->until) return;
        wish_.reset();
    }
    // headphones_ is unset until the first reading, so that one is published even when everything
    // in it is empty.
    if (route == route_ && speakers == speakers_ && headphones_ && *headphones_ == list) return;

    headphones_ = std::move(list);
    // Compares with the old route, so it has to come before the assignment. Only a switch between
    // Mac and speakers is logged, not a new volume.
    if (route.has_value() != route_.has_value()) {
        log("[airplay] music " + (route ? describe(*route) : std::string("through the Mac")));
    }
    route_ = std::move(route);
    speakers_ = std::move(speakers);
    setMeterSource(route_ && route_->macListening.value_or(false));
    pushAudio();
}

// Runs one route change and keeps readings from undoing it. changing_ is a counter because changes
// may overlap. epoch_ rises at both ends: from 5 it goes to 6 during the change and 7 after it, so
// readings begun at 5 or 6 no longer match.
void MusicRouting::change(std::vector<std::string> targets, RouteStep step, ErrorCompletion done) {
    changing_ += 1;
    epoch_ += 1;
    const std::int64_t id = epoch_;
    // Built before targets is moved into the callback below. The id tells this wish from that of a
    // later change.
    wish_ = RouteWish{std::set<std::string>(targets.begin(), targets.end()), parts_.mainLoop->now() + seconds(3.0), id};
    auto self = shared_from_this();
    step([self, targets = std::move(targets), id, done = std::move(done)](ErrorText error) {
        self->changing_ -= 1;
        self->epoch_ += 1;
        if (!error) {
            if (targets.empty()) {
                self->route_.reset();
                self->setMeterSource(false);
            }
            if (self->route_) {
                // Shows the new speakers without waiting for a reading; volume and mute keep their
                // stored values.
                self->route_->speakers = targets;
            } else if (!targets.empty()) {
                // The next reading brings Music's new route.
                done(error);
                // With no earlier route there is no volume or mute to show, so nothing is
                // published yet. The wish stays and answers for the selection meanwhile.
                return;
            }
            if (self->speakers_) {
                for (auto& speaker : *self->speakers_) {
                    speaker.selected = std::find(targets.begin(), targets.end(), speaker.name) != targets.end();
                }
            }
            self->pushAudio();
        } else if (self->wish_ && self->wish_->id == id) {
            // A failed change withdraws only its own wish; if a newer change has replaced it, that
            // one stays.
            self->wish_.reset();
        }
        done(error);
    });
}

void MusicRouting::backToMac(ErrorCompletion done) {
    std::shared_ptr<PlayerScripts> scripts = parts_.nowPlaying->scripts();
    // An empty list is Music's Mac-only script.
    RouteStep step = [scripts](ErrorCompletion done) { scripts->setMusicSpeakers({}, false, std::move(done)); };
    change({}, std::move(step), std::move(done));
}

// Names from a wish come out of a set, sorted and without duplicates; otherwise they follow the
// order of the stored list.
std::vector<std::string> MusicRouting::wantedSpeakers() const {
    std::vector<std::string> list;
    if (wish_) {
        list.assign(wish_->speakers.begin(), wish_->speakers.end());
    } else if (speakers_) {
        for (const auto& speaker : *speakers_) {
            if (speaker.selected) list.push_back(speaker.name);
        }
    }
    return list;
}

bool MusicRouting::canSwitchAlone(bool keepMac) const {
    // True only when no change is running and the Mac's part in the route already is what keepMac
    // asks for. An unknown part counts as false, so it matches keepMac false.
    return changing_ == 0 && route_ && route_->macListening.value_or(false) == keepMac;
}

void MusicRouting::showVolume(float volume) {
    // Changes the stored copy only, without a script or a push. A following reading with the same
    // value then equals what is stored.
    if (route_) route_->volume = volume;
}

void MusicRouting::showMuted(bool muted) {
    if (route_) route_->muted = muted;
}

void MusicRouting::showSpeakerVolume(const std::string& name, float volume) {
    if (!speakers_) return;
    auto it = std::find_if(speakers_->begin(), speakers_->end(), [&](const auto& s) { return s.name == name; });
    if (it != speakers_->end()) it->volume = volume;
}

bool MusicRouting::beginRestart() {
    // The flag is released when the restart completes, whether it succeeded or failed.
    if (restarting_) return false;
    restarting_ = true;
    return true;
}

void MusicRouting::repair(RestoreList speakers, bool keepMac) { restart(std::move(speakers), keepMac, false); }

void MusicRouting::revive(RestoreList speakers, bool keepMac) { restart(std::move(speakers), keepMac, true); }

void MusicRouting::restart(RestoreList speakers, bool keepMac, bool revive) {
    restarting_ = true;
    std::vector<std::string> names;
    for (const auto& entry : speakers) names.push_back(entry.first);
    const TimePoint start = parts_.mainLoop->now();
    std::shared_ptr<PlayerScripts> scripts = parts_.nowPlaying->scripts();
    RouteStep step = [scripts, speakers, keepMac](ErrorCompletion done) {
        scripts->restartMusic(speakers, keepMac, std::move(done));
    };
    auto self = shared_from_this();
    // The same callback serves success and failure: it logs how long the restart took, clears the
    // clocks and reads again.
    change(names, std::move(step), [self, names, start, revive](ErrorText error) {
        std::string line =
            "[airplay] Music restarted in " + oneDecimal(toSeconds(self->parts_.mainLoop->now() - start)) + " s";
        if (error) {
            line += ": " + logSafe(*error);
        } else if (revive) {
            line += ", playing to ";
            for (std::size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + logSafe(names[i]);
        } else {
            line += ", playing to the speakers again";
        }
        log(line);
        // Readings from before the restart no longer count, so a stuck speaker gets a full four
        // seconds again before it is flagged.
        self->unreachableSince_.clear();
        if (revive) self->revivableSince_.clear();
        self->restarting_ = false;
        // Reads at once instead of waiting for a tick. change has already raised epoch_ for the
        // last time before it calls back, so this reading is not taken for an overlapping one.
        self->read([] {});
    });
}

MusicRouting::RestoreList MusicRouting::reviveList(const std::vector<AirPlaySpeaker>& speakers,
                                                   const AirPlaySpeaker& lost) {
    RestoreList list;
    for (const auto& speaker : speakers) {
        if (speaker.selected) list.emplace_back(speaker.name, speaker.volume);
    }
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry.first == lost.name; });
    // A speaker Music lost often reads as silent; bring it back audible.
    if (!listed) list.emplace_back(lost.name, lost.volume > 0.02f ? lost.volume : 0.4f);
    return list;
}

std::string MusicRouting::headphonesName(const std::string& address) const {
    if (headphones_) {
        for (const auto& entry : *headphones_) {
            if (entry.address == address) return entry.name;
        }
    }
    return address;
}

void MusicRouting::awaitHeadphonesOutput(const std::string& address) {
    // The address is brought into the form looked for in device uids: a1:b2 becomes A1-B2. The
    // uids are put in capitals as well, so case does not matter.
    std::string key = address;
    std::replace(key.begin(), key.end(), ':', '-');
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    checkHeadphonesOutput(address, std::move(key), 1);
}

void MusicRouting::checkHeadphonesOutput(std::string address, std::string key, int check) {
    std::weak_ptr<MusicRouting> weak = weak_from_this();
    const AudioState state = parts_.audio->readState();
    for (const auto& device : state.outputs) {
        std::string uid = device.uid;
        std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return std::toupper(c); });
        // The first output whose uid contains the key is taken, and the search ends there.
        if (uid.find(key) == std::string::npos) continue;

        parts_.audio->apply(
            [id = device.id](AudioControl& audio) { return audio.setDefaultOutput(id); },
            [weak, name = device.name, address](ErrorText error) {
                auto self = weak.lock();
                if (!self) return;
                log("[bluetooth] " + logSafe(name) + " is the output" + (error ? ": " + logSafe(*error) : std::string()));
                if (self->headphones_) {
                    // Takes the headphones out of the paired list right away, ahead of the next
                    // reading.
                    std::erase_if(*self->headphones_, [&](const auto& h) { return h.address == address; });
                }
                self->pushAudio();
                // Music sent to AirPlay speakers would not follow the new default output, so it is
                // first routed back to the Mac.
                if (self->isOnSpeakers()) {
                    self->backToMac([self](ErrorText routeError) {
                        log(std::string("[airplay] music back to the Mac") +
                            (routeError ? ": " + logSafe(*routeError) : ""));
                        self->read([] {});
                    });
                }
            });
        return;
    }
    parts_.mainLoop->postAfter(kHeadphonesCheck, [weak, address, key, check] {
        auto self = weak.lock();
        if (!self) return;
        // Tested after the wait, so the last check has its full interval before the failure is
        // logged.
        if (check >= kHeadphonesChecks) {
            log("[bluetooth] connected " + logSafe(address) + ", but no output appeared");
            return;
        }
        self->checkHeadphonesOutput(address, key, check + 1);
    });
}

}  // namespace brevanto
