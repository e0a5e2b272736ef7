#pragma once

#include <memory>
#include <vector>

#include "core/ports/AudioWatcher.h"
#include "platform/AudioHal.h"
#include "runtime/Runtime.h"

namespace brevanto::audio {

// Listens to the device list, the default devices and the defaults' volumes and mutes, and
// reports a burst of changes as one onChange, 80 ms after the last of them.
class AudioWatcher final : public brevanto::AudioWatcher, public std::enable_shared_from_this<AudioWatcher> {
public:
    static constexpr const char* queueLabel = "com.zentrovia.brevanto.audio-listeners";
    static constexpr Duration quietTime = std::chrono::milliseconds(80);

    static std::shared_ptr<AudioWatcher> make(AudioHalPtr hal, const Runtime& runtime);
    AudioWatcher(AudioHalPtr hal, MainLoopPtr mainLoop, ExecutorPtr queue);

    // Main loop.
    void start() override;
    void rebind();
    void scheduleChange();

private:
    struct DeviceListener {
        AudioObjectID device = 0;
        AudioPropertyAddress address;
        AudioListenerBlock block;
    };

    // A block for `queue` that only hops to the main loop, holding the watcher weakly.
    AudioListenerBlock makeBlock(bool rebinds);

    AudioHalPtr hal_;
    MainLoopPtr mainLoop_;
    ExecutorPtr queue_;
    std::vector<DeviceListener> deviceListeners_;
    TimerID pending_ = 0;
};

}  // namespace brevanto::audio
