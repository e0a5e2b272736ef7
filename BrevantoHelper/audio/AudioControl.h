#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/AudioControl.h"
#include "platform/AudioHal.h"
#include "platform/Bluetooth.h"
#include "runtime/Runtime.h"

namespace brevanto::audio {

// The audio devices through the sound system's object API: the state phones see and the
// settings they change. Reads on the main loop; nothing is cached between calls. The sound
// server answers a write only after a round trip, so with a runtime the setters run through
// apply() on the control's own queue, which alone touches the saved input volumes.
class AudioControl final : public brevanto::AudioControl {
public:
    static constexpr const char* kQueueLabel = "brevanto.audio";

    // Without `bluetooth` no headphones are listed and connecting them is not available.
    explicit AudioControl(AudioHalPtr hal, std::shared_ptr<Bluetooth> bluetooth = nullptr)
        : hal_(std::move(hal)), bluetooth_(std::move(bluetooth)) {}
    AudioControl(AudioHalPtr hal, std::shared_ptr<Bluetooth> bluetooth, const Runtime& runtime)
        : hal_(std::move(hal)),
          bluetooth_(std::move(bluetooth)),
          mainLoop_(runtime.mainLoop),
          queue_(runtime.makeQueue(kQueueLabel)) {}

    void apply(Change change, ErrorCompletion done) override;

    AudioState readState() override;
    ErrorText setVolume(float volume) override;
    ErrorText setOutputMuted(bool muted) override;
    ErrorText setDefaultOutput(std::uint32_t device) override;
    ErrorText setInputMuted(bool muted) override;
    // Blocking, any thread: they keep no state and touch only the Bluetooth service.
    ErrorText connectHeadphones(const std::string& address) override;
    std::vector<Headphones> pairedHeadphones() override;

    // The paired audio devices (major class 4) that are not connected and have an address and a
    // name, sorted by name as the file manager sorts: numbers by value, case ignored.
    static std::vector<Headphones> pairedHeadphones(Bluetooth& bluetooth);
    // None when the connection opened; else "unknown device <address>" or
    // "openConnection 0x<status as eight hexadecimal digits>".
    static ErrorText connectHeadphones(Bluetooth& bluetooth, const std::string& address);
    // Stable, by the user's collation with numbers by value at secondary strength.
    static void sortByName(std::vector<Headphones>& headphones);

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
    std::shared_ptr<Bluetooth> bluetooth_;
    // For each input muted by volume, its volume just before; until it is unmuted by volume.
    std::map<AudioObjectID, float> savedInputVolume_;
    MainLoopPtr mainLoop_;
    // Last: destroyed first, so a change under way ends before the members it uses go.
    ExecutorPtr queue_;
};

}  // namespace brevanto::audio
