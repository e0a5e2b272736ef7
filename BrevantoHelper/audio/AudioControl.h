#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/AudioControl.h"
#include "platform/AudioHal.h"

namespace brevanto::audio {

// The audio devices through the sound system's object API: the state phones see and the
// settings they change. Main loop only; nothing is cached between calls.
class AudioControl final : public brevanto::AudioControl {
public:
    explicit AudioControl(AudioHalPtr hal) : hal_(std::move(hal)) {}

    AudioState readState() override;
    ErrorText setVolume(float volume) override;
    ErrorText setOutputMuted(bool muted) override;
    ErrorText setDefaultOutput(std::uint32_t device) override;
    ErrorText setInputMuted(bool muted) override;
    // Bluetooth headphones have no service here yet.
    ErrorText connectHeadphones(const std::string& address) override;
    std::vector<Headphones> pairedHeadphones() override { return {}; }

    // The code's four bytes, most significant first, as UTF-8 (invalid bytes replaced), without
    // blanks and tabs at either end: "usb " gives "usb", 0 gives four NUL characters.
    static std::string fourCCText(std::uint32_t code);

private:
    AudioObjectID defaultDevice(std::uint32_t selector);
    std::optional<std::string> stringProperty(AudioObjectID object, const AudioPropertyAddress& address);
    std::vector<std::uint32_t> uint32ArrayProperty(AudioObjectID object, const AudioPropertyAddress& address);
    bool settable(AudioObjectID object, const AudioPropertyAddress& address);
    std::string inputMuteMethod(AudioObjectID device);
    std::optional<bool> inputMuted(AudioObjectID device);
    OSStatus writeUInt32(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t value);
    OSStatus writeFloat32(AudioObjectID object, const AudioPropertyAddress& address, float value);

    AudioHalPtr hal_;
    // For each input muted by volume, its volume just before; until it is unmuted by volume.
    std::map<AudioObjectID, float> savedInputVolume_;
};

}  // namespace brevanto::audio
