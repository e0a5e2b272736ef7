/*
 * Turns sound system notifications into a single delayed onChange on the main loop. The listener
 * blocks run on the queue but only post to the main loop, where the listener list and the timer
 * are used, so neither needs a lock. A change of devices or defaults first moves the device
 * listeners to the current defaults, then restarts the timer; a volume or mute change only
 * restarts the timer.
 */
#include "audio/AudioWatcher.h"

#include "audio/AudioProperties.h"

namespace brevanto::audio {

using namespace audiohal;

// Shared ownership is required: the blocks and the timer reach the watcher through
// weak_from_this(), which stays empty for an object no shared_ptr owns.
std::shared_ptr<AudioWatcher> AudioWatcher::make(AudioHalPtr hal, const Runtime& runtime) {
    return std::make_shared<AudioWatcher>(std::move(hal), runtime.mainLoop, runtime.makeQueue(queueLabel));
}

AudioWatcher::AudioWatcher(AudioHalPtr hal, MainLoopPtr mainLoop, ExecutorPtr queue)
    : hal_(std::move(hal)), mainLoop_(std::move(mainLoop)), queue_(std::move(queue)) {}

AudioListenerBlock AudioWatcher::makeBlock(bool rebinds) {
    std::weak_ptr<AudioWatcher> weak = weak_from_this();
    MainLoopPtr mainLoop = mainLoop_;
    return std::make_shared<const std::function<void()>>([weak, mainLoop, rebinds] {
        mainLoop->post([weak, rebinds] {
            auto self = weak.lock();
            if (!self) return;
            if (rebinds) self->rebind();
            self->scheduleChange();
        });
    });
}

void AudioWatcher::start() {
    for (auto selector : {devices, defaultOutput, defaultInput}) {
        hal_->addPropertyListenerBlock(systemObject, address(selector), queue_, makeBlock(true));
    }
    rebind();
}

void AudioWatcher::rebind() {
    // Removal passes the same address, queue and block as the registration, which is why each
    // entry keeps them.
    for (const auto& listener : deviceListeners_) {
        hal_->removePropertyListenerBlock(listener.device, listener.address, queue_, listener.block);
    }
    deviceListeners_.clear();

    const AudioObjectID output = readUInt32Property(*hal_, systemObject, address(defaultOutput)).value_or(0);
    const AudioObjectID input = readUInt32Property(*hal_, systemObject, address(defaultInput)).value_or(0);
    const std::pair<AudioObjectID, AudioPropertyAddress> wanted[] = {
        {output, address(volume, scopeOutput)},
        {output, address(mute, scopeOutput)},
        {input, address(mute, scopeInput)},
        {input, address(volume, scopeInput)},
    };
    for (const auto& [device, a] : wanted) {
        if (!hal_->hasProperty(device, a)) continue;
        auto block = makeBlock(false);
        if (hal_->addPropertyListenerBlock(device, a, queue_, block) == noErr) {
            deviceListeners_.push_back({device, a, std::move(block)});
        }
    }
}

void AudioWatcher::scheduleChange() {
    // Each change restarts the wait: changes at 0, 50 and 100 ms give one onChange at about 180
    // ms.
    if (pending_ != 0) mainLoop_->cancel(pending_);
    std::weak_ptr<AudioWatcher> weak = weak_from_this();
    pending_ = mainLoop_->postAfter(quietTime, [weak] {
        auto self = weak.lock();
        if (self && self->onChange) self->onChange();
    });
}

}  // namespace brevanto::audio
