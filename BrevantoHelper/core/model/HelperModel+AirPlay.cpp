// Music's AirPlay routing and the headphones wait, as far as the controllers allow today.
//
// The stand-ins follow the rules they stand for where the model already has what they need.
// Where a controller cannot do the work yet (the Mac-only and restart scripts of Music), the
// step fails with "music: not available", so no phone is told that Music moved.
#include <algorithm>
#include <cctype>

#include "core/model/DecimalText.h"
#include "core/model/HelperModel.h"
#include "core/log/Log.h"

namespace brevanto {

namespace {

constexpr const char* kMusicUnavailable = "music: not available";

// A route step whose script the player scripts cannot run yet.
HelperModel::RouteStep unavailableStep(MainLoopPtr loop) {
    return [loop](ErrorCompletion done) {
        loop->post([done = std::move(done)] { done(std::string(kMusicUnavailable)); });
    };
}

void checkHeadphonesOutput(std::weak_ptr<HelperModel> weak, std::string address, std::string key, int check) {
    auto model = weak.lock();
    if (!model) return;
    const AudioState state = model->audio->readState();
    for (const auto& device : state.outputs) {
        std::string uid = device.uid;
        std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return std::toupper(c); });
        if (uid.find(key) == std::string::npos) continue;

        const ErrorText error = model->audio->setDefaultOutput(device.id);
        log("[bluetooth] " + logSafe(device.name) + " is the output" + (error ? ": " + *error : std::string()));
        if (model->headphones) std::erase_if(*model->headphones, [&](const auto& h) { return h.address == address; });
        model->pushAudio();
        if (model->musicIsOnSpeakers()) {
            model->musicBackToMac([model](ErrorText routeError) {
                log(std::string("[airplay] music back to the Mac") + (routeError ? ": " + *routeError : ""));
                model->readAirPlay([] {});
            });
        }
        return;
    }
    model->mainLoop()->postAfter(milliseconds(250), [weak, address, key, check] {
        if (check >= 40) {
            if (weak.lock()) log("[bluetooth] connected " + logSafe(address) + ", but no output appeared");
            return;
        }
        checkHeadphonesOutput(weak, address, key, check + 1);
    });
}

}  // namespace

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
    if (routeWish) return !routeWish->speakers.empty();
    if (musicAirPlay) return true;
    return musicSpeakers && std::any_of(musicSpeakers->begin(), musicSpeakers->end(),
                                        [](const auto& speaker) { return speaker.selected; });
}

// The sound meter cannot choose its source yet; it keeps hearing the whole Mac.
void HelperModel::setMeterSource(bool) {}

// Reads nothing yet: the stored route and speakers stay as they are.
void HelperModel::readAirPlay(std::function<void()> done) {
    mainLoop()->post([done = std::move(done)] {
        if (done) done();
    });
}

void HelperModel::routeMusic(std::vector<std::string> targets, RouteStep step,
                                               ErrorCompletion done) {
    routing += 1;
    routeEpoch += 1;
    const std::int64_t id = routeEpoch;
    routeWish = RouteWish{std::set<std::string>(targets.begin(), targets.end()), mainLoop()->now() + seconds(3.0), id};
    auto self = shared_from_this();
    step([self, targets = std::move(targets), id, done = std::move(done)](ErrorText error) {
        self->routing -= 1;
        self->routeEpoch += 1;
        if (!error) {
            if (targets.empty()) {
                self->musicAirPlay.reset();
                self->setMeterSource(false);
            }
            if (self->musicAirPlay) {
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
            self->routeWish.reset();
        }
        done(error);
    });
}

void HelperModel::musicBackToMac(ErrorCompletion done) {
    routeMusic({}, unavailableStep(mainLoop()), std::move(done));
}

namespace {

void restartMusic(const std::shared_ptr<HelperModel>& model, HelperModel::RestoreList speakers, bool revive) {
    std::vector<std::string> names;
    for (const auto& entry : speakers) names.push_back(entry.first);
    const TimePoint start = model->mainLoop()->now();
    model->routeMusic(names, unavailableStep(model->mainLoop()), [model, names, start, revive](ErrorText error) {
        std::string line = "[airplay] Music restarted in " + oneDecimal(toSeconds(model->mainLoop()->now() - start)) + " s";
        if (error) {
            line += ": " + *error;
        } else if (revive) {
            line += ", playing to ";
            for (std::size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + logSafe(names[i]);
        } else {
            line += ", playing to the speakers again";
        }
        log(line);
        model->unreachableSince.clear();
        if (revive) model->revivableSince.clear();
        model->repairingMusic = false;
        model->readAirPlay([] {});
    });
}

}  // namespace

void HelperModel::repairMusic(RestoreList speakers, bool) {
    restartMusic(shared_from_this(), std::move(speakers), false);
}

void HelperModel::reviveMusicSpeakers(RestoreList speakers, bool) {
    restartMusic(shared_from_this(), std::move(speakers), true);
}

void HelperModel::awaitHeadphonesOutput(const std::string& address) {
    std::string key = address;
    std::replace(key.begin(), key.end(), ':', '-');
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    checkHeadphonesOutput(weak_from_this(), address, key, 1);
}

// The 2 s AirPlay timer.
void HelperModel::airPlayTimerFired() { airPlayTick(); }

}  // namespace brevanto
