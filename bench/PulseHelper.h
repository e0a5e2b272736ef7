// The in-process helper's sound controllers on the PulseAudio server PULSE_SERVER names (a
// private one: tests/audio/with-pulseaudio.sh): audio control and its watcher, and with
// `meter` the real sound meter in place of the one the benchmark drives.
#pragma once

#include <stdexcept>

#include "InProcessHelper.h"
#include "core/app/ControllerWiring.h"
#include "platform/PlatformBundle.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/PulseAudioHal.h"

namespace brevanto::bench {

inline std::function<void(HelperEnvironment&)> pulseAudioControllers(bool meter) {
    return [meter](HelperEnvironment& environment) {
        auto platform = basicPlatform(Runtime::real(environment.mainLoop));
        platform->audio = PulseAudioHal::connect();
        if (!platform->audio) throw std::runtime_error("the helper found no PulseAudio server");
        environment.platform = platform;
        const ControllerFactory wired = wireControllers(platform);
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
        if (meter) environment.controllers.soundMeter = wired.soundMeter;
    };
}

}  // namespace brevanto::bench
