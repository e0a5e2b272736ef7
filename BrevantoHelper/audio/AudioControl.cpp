/*
 * Reads and changes the audio devices through hal_, the interface to the system's audio objects.
 * readState gathers the device lists, the two defaults and their volume and mute into one
 * snapshot, while the volume and mute setters look up the default device anew on each call. Reads
 * answer a missing property with none, an empty list or a substitute; setters return an error
 * text, or none on success. With a queue, changes given to apply run there and report back on the
 * main loop.
 */
#include "audio/AudioControl.h"

#include "audio/AudioProperties.h"
#include "core/ports/UnavailableControllers.h"
#include "link/LogSafe.h"

namespace brevanto::audio {

using namespace audiohal;

namespace {

constexpr AudioPropertyAddress kOutputVolume = address(volume, scopeOutput);
constexpr AudioPropertyAddress kOutputMute = address(mute, scopeOutput);
constexpr AudioPropertyAddress kInputVolume = address(volume, scopeInput);
constexpr AudioPropertyAddress kInputMute = address(mute, scopeInput);

// What an input muted by volume gets back when its old volume was never known.
constexpr float kRestoredInputVolume = 0.75f;

}  // namespace

// The code's four bytes are read as text, highest first: 0x75736220 is "usb ", and trimming the
// blank leaves "usb". Bytes that are not UTF-8 go through the lossy decoder.
std::string AudioControl::fourCCText(std::uint32_t code) {
    const char bytes[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    std::string text = decodeUtf8Lossy(std::string_view(bytes, 4));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

void AudioControl::apply(Change change, ErrorCompletion done) {
    if (!queue_) return brevanto::AudioControl::apply(std::move(change), std::move(done));
    // Only the change runs on the queue; done is posted to the main loop together with the error.
    // The lambda is mutable because a const capture could not be moved from.
    queue_->post([this, change = std::move(change), loop = mainLoop_, done = std::move(done)]() mutable {
        ErrorText error = change(*this);
        loop->post([done = std::move(done), error = std::move(error)] { done(error); });
    });
}

AudioObjectID AudioControl::defaultDevice(std::uint32_t selector) {
    // 0 stands for a default that cannot be read.
    return readUInt32Property(*hal_, systemObject, address(selector)).value_or(0);
}

std::optional<std::string> AudioControl::stringProperty(AudioObjectID object, const AudioPropertyAddress& a) {
    if (!hal_->hasProperty(object, a)) return std::nullopt;
    std::optional<std::string> value;
    if (hal_->getStringProperty(object, a, value) != noErr) return std::nullopt;
    return value;
}

std::vector<std::uint32_t> AudioControl::uint32ArrayProperty(AudioObjectID object, const AudioPropertyAddress& a) {
    std::uint32_t size = 0;
    if (hal_->getPropertyDataSize(object, a, size) != noErr || size < sizeof(std::uint32_t)) return {};
    // Whole values only: 10 bytes make room for 2 values, and 8 is the size asked for. The list
    // may shrink between the two calls, so the vector is cut to the size that the read reports.
    std::vector<std::uint32_t> values(size / sizeof(std::uint32_t), 0);
    size = std::uint32_t(values.size() * sizeof(std::uint32_t));
    if (hal_->getPropertyData(object, a, size, values.data()) != noErr) return {};
    values.resize(size / sizeof(std::uint32_t));
    return values;
}

bool AudioControl::settable(AudioObjectID object, const AudioPropertyAddress& a) {
    if (!hal_->hasProperty(object, a)) return false;
    bool isSettable = false;
    return hal_->isPropertySettable(object, a, isSettable) == noErr && isSettable;
}

// A real mute switch is preferred; a device with only a settable volume counts as muted at volume
// 0. inputMuted and setInputMuted both go through this choice, so they agree on what muted means.
std::string AudioControl::inputMuteMethod(AudioObjectID device) {
    if (settable(device, kInputMute)) return "mute";
    if (settable(device, kInputVolume)) return "volume";
    return "none";
}

std::optional<bool> AudioControl::inputMuted(AudioObjectID device) {
    const std::string method = inputMuteMethod(device);
    if (method == "mute") {
        auto value = readUInt32Property(*hal_, device, kInputMute);
        if (!value) return std::nullopt;
        return *value != 0;
    }
    if (method == "volume") {
        auto value = readFloat32Property(*hal_, device, kInputVolume);
        if (!value) return std::nullopt;
        return *value == 0.0f;  // either sign of zero
    }
    return std::nullopt;
}

AudioState AudioControl::readState() {
    const auto deviceIDs = uint32ArrayProperty(systemObject, address(devices));
    const AudioObjectID output = defaultDevice(defaultOutput);
    const AudioObjectID input = defaultDevice(defaultInput);

    const auto describe = [&](AudioObjectID id) {
        const auto transportCode = readUInt32Property(*hal_, id, address(transport)).value_or(0);
        return AudioDevice{id, stringProperty(id, address(name)).value_or("?"),
                           stringProperty(id, address(uid)).value_or(""), fourCCText(transportCode)};
    };
    std::vector<AudioDevice> outputs;
    std::vector<AudioDevice> inputs;
    for (const auto id : deviceIDs) {
        // Having output streams is what makes a device an output. A headset with streams both ways
        // appears in both lists.
        if (!uint32ArrayProperty(id, address(streams, scopeOutput)).empty()) outputs.push_back(describe(id));
    }
    for (const auto id : deviceIDs) {
        if (!uint32ArrayProperty(id, address(streams, scopeInput)).empty()) inputs.push_back(describe(id));
    }

    std::optional<bool> outputMuted;
    if (auto value = readUInt32Property(*hal_, output, kOutputMute)) outputMuted = *value != 0;

    return AudioState(std::move(outputs), std::move(inputs), output, input,
                      readFloat32Property(*hal_, output, kOutputVolume), settable(output, kOutputVolume),
                      outputMuted, settable(output, kOutputMute), inputMuted(input), inputMuteMethod(input));
}

OSStatus AudioControl::writeUInt32(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t value) {
    return hal_->setPropertyData(object, a, sizeof(value), &value);
}

OSStatus AudioControl::writeFloat32(AudioObjectID object, const AudioPropertyAddress& a, float value) {
    return hal_->setPropertyData(object, a, sizeof(value), &value);
}

ErrorText AudioControl::setInputMuted(bool muted) {
    const AudioObjectID device = defaultDevice(defaultInput);
    const std::string method = inputMuteMethod(device);
    if (method == "mute") {
        const OSStatus status = writeUInt32(device, kInputMute, muted ? 1 : 0);
        if (status != noErr) return "mic mute failed: " + statusText(*hal_, status);
        return std::nullopt;
    }
    if (method == "none") return "this input device cannot be muted";
    if (muted) {
        // The level is kept per device, so that changing the default input before unmuting does
        // not give one microphone the level of another. From 0.6, muting stores 0.6 and writes 0;
        // unmuting writes 0.6 and drops the entry.
        if (auto current = readFloat32Property(*hal_, device, kInputVolume)) {
            savedInputVolume_[device] = *current;
        } else {
            // An older level must not pass for the current one; without an entry, unmuting falls
            // back to 0.75.
            savedInputVolume_.erase(device);
        }
        if (writeFloat32(device, kInputVolume, 0.0f) != noErr) return "mic volume 0 failed";
        return std::nullopt;
    }
    float restored = kRestoredInputVolume;
    if (auto saved = savedInputVolume_.find(device); saved != savedInputVolume_.end()) {
        restored = saved->second;
        savedInputVolume_.erase(saved);
    }
    if (writeFloat32(device, kInputVolume, restored) != noErr) return "mic volume restore failed";
    return std::nullopt;
}

// The clamp tests !(volume > 0) because NaN is neither above nor below 0, and a test for volume <=
// 0 would let it through.
ErrorText AudioControl::setVolume(float volume) {
    // Anything not above 0 (NaN included) is silence; above 1 is full.
    const float clamped = !(volume > 0.0f) ? 0.0f : (volume > 1.0f ? 1.0f : volume);
    const OSStatus status = writeFloat32(defaultDevice(defaultOutput), kOutputVolume, clamped);
    if (status != noErr) return "set volume failed: " + statusText(*hal_, status);
    return std::nullopt;
}

ErrorText AudioControl::setOutputMuted(bool muted) {
    const OSStatus status = writeUInt32(defaultDevice(defaultOutput), kOutputMute, muted ? 1 : 0);
    if (status != noErr) return "set output mute failed: " + statusText(*hal_, status);
    return std::nullopt;
}

ErrorText AudioControl::setDefaultOutput(std::uint32_t device) {
    OSStatus status = writeUInt32(systemObject, address(defaultOutput), device);
    // Alerts and system sounds follow the chosen output, but only once it is the output.
    if (status == noErr) status = writeUInt32(systemObject, address(defaultSystemOutput), device);
    // Either write may have failed. A failure of the first skips the second, so the status
    // reported belongs to the write that failed.
    if (status != noErr) return "set output failed: " + statusText(*hal_, status);
    return std::nullopt;
}

}  // namespace brevanto::audio
