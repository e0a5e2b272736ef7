// Pushes to phones: the controllers' change reports become state messages, to every control
// connection or only to the phones that watch that kind of state.
#include <algorithm>

#include "audio/MusicRouting.h"
#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "wire/Codec.h"

namespace brevanto {

namespace {

// The sound meter's own private aggregate device; phones never see it.
constexpr const char* kMeterDeviceName = "Brevanto level";

const char* trueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

void HelperModel::pushMessage(const Message& message, std::optional<ClientID> to) {
    if (!server) return;
    try {
        server->push(message, to);
    } catch (const codec::EncodeError&) {
        // A value that cannot be encoded (a non-finite number) is not sent; the next push
        // must still go.
    }
}

AudioState HelperModel::currentAudioState() {
    AudioState state = audio->readState();
    const auto isMeterDevice = [](const AudioDevice& device) { return device.name == kMeterDeviceName; };
    std::erase_if(state.outputs, isMeterDevice);
    std::erase_if(state.inputs, isMeterDevice);
    const MusicRouting& music = musicRouting();
    state.musicAirPlay = music.route();
    state.levelMeter = *levelMeterOn;
    state.musicSpeakers = music.speakers();
    state.headphones = music.headphones();
    // While Music plays to speakers (and Spotify is not the one playing), the phone's volume
    // controls drive Music's AirPlay output, not the Mac's.
    if (auto route = music.routeForAudio()) {
        state.volume = route->volume;
        state.volumeSettable = true;
        state.outputMuted = route->muted;
        state.outputMuteSettable = true;
    }
    return state;
}

void HelperModel::pushAudio() {
    AudioState state = currentAudioState();
    if (lastAudio_ && *lastAudio_ == state) return;
    const bool outputChanged = !lastAudio_ || lastAudio_->defaultOutput != state.defaultOutput;
    if (outputChanged && meter->running()) {
        // The meter taps the default output; a new one needs a new capture.
        stopMeter();
        meter->start();
    }
    lastAudio_ = state;
    pushMessage(msg::audio{std::move(state)});
}

void HelperModel::audioChanged() { pushAudio(); }

void HelperModel::audioTold(const AudioState& state) { lastAudio_ = state; }

void HelperModel::nowPlayingChanged(const std::optional<NowPlaying>& value) {
    pushMessage(msg::nowPlaying{value});
    // Which player plays decides whether the volume fields describe Music's AirPlay output.
    if (musicRouting().route()) pushAudio();
}

std::optional<bool> HelperModel::readSystemMicMute() { return audio->readState().micMuted; }

void HelperModel::changeSystemMicMute(bool muted, ErrorCompletion done) {
    audio->apply([muted](AudioControl& control) { return control.setInputMuted(muted); }, std::move(done));
}

void HelperModel::callChanged(const CallState& state) {
    log(std::string("[call] ") + (state.micInUse ? "in call" : "no call") + " " +
        (state.appName ? logSafe(*state.appName) : std::string("-")) + " muted " +
        (state.muted ? trueFalse(*state.muted) : "?") + " camera " + trueFalse(state.cameraInUse) + " hand " +
        (state.handRaised ? trueFalse(*state.handRaised) : "-"));
    pushMessage(msg::call{state});
}

void HelperModel::switchesChanged(const std::vector<SwitchState>& states) {
    switchStates.set(states);
    pushMessage(msg::switches{states});
}

void HelperModel::pushToWatchers(const Message& message, const std::set<ClientID>& watchers) {
    if (!server || watchers.empty()) return;
    try {
        server->pushToEach(message, std::vector<ClientID>(watchers.begin(), watchers.end()));
    } catch (const codec::EncodeError&) {
        // Not sent, as in pushMessage().
    }
}

void HelperModel::windowsChanged(const WindowSnapshot& snapshot) {
    if (!server || !watchers_.any(Watchers::Kind::windows)) return;
    pushToWatchers(msg::windows{snapshot}, watchers_.of(Watchers::Kind::windows));
}

void HelperModel::levelMeasured(float level, bool beat, const SoundBands& bands) {
    if (!server || !watchers_.any(Watchers::Kind::levels)) return;
    pushToWatchers(msg::level{level, beat, bands}, watchers_.of(Watchers::Kind::levels));
}

void HelperModel::clientClosed(ClientID client) {
    connected.mutate([&](auto& phones) { phones.erase(client); });

    watchers_.forget(client);
    updatePolling();
    nowPlaying->setWatching(watchers_.any(Watchers::Kind::music));
    updateMeter();
    windows->watch(watchers_.any(Watchers::Kind::windows));
}

}  // namespace brevanto
