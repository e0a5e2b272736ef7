/*
 * Gives the audio tests a simulated sound system that moves only in virtual time, with short names
 * for the properties they touch. The loop drives the desktop and the desktop carries the sound
 * system, so a test changes a device through hal and then advances the loop to let delayed effects
 * happen.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedDesktop.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

inline constexpr AudioPropertyAddress kOutputVolume = audiohal::address(audiohal::volume, audiohal::scopeOutput);
inline constexpr AudioPropertyAddress kOutputMute = audiohal::address(audiohal::mute, audiohal::scopeOutput);
inline constexpr AudioPropertyAddress kInputVolume = audiohal::address(audiohal::volume, audiohal::scopeInput);
inline constexpr AudioPropertyAddress kInputMute = audiohal::address(audiohal::mute, audiohal::scopeInput);
// From here on the properties are asked of audiohal::systemObject instead of a device, so they
// name no scope.
inline constexpr AudioPropertyAddress kDefaultOutput = audiohal::address(audiohal::defaultOutput);
inline constexpr AudioPropertyAddress kDefaultInput = audiohal::address(audiohal::defaultInput);
inline constexpr AudioPropertyAddress kSystemOutput = audiohal::address(audiohal::defaultSystemOutput);
inline constexpr AudioPropertyAddress kDevices = audiohal::address(audiohal::devices);

// A simulated desktop on virtual time with its sound system.
struct AudioWorld {
    // The order of these members matters: each one is built from the one before it.
    ManualLoopPtr loop = ManualLoop::create();
    SimulatedDesktopPtr world = SimulatedDesktop::create(Runtime::manual(loop));
    std::shared_ptr<SimulatedAudio> hal = std::make_shared<SimulatedAudio>(world);

    // The uid follows from the name, so "Speakers" becomes "Speakers-uid" and two devices of the
    // same name share a uid.
    static SimulatedAudioDevice output(const std::string& name, float volume = 0.5f) {
        return SimulatedAudioDevice::output(name, name + "-uid", fourCC("bltn"), volume);
    }
    static SimulatedAudioDevice input(const std::string& name, std::optional<bool> muted, std::optional<float> volume) {
        return SimulatedAudioDevice::input(name, name + "-uid", fourCC("usb "), muted, volume);
    }
};

}  // namespace brevanto::testing
