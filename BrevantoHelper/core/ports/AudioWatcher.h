#pragma once

#include <functional>

namespace brevanto {

// Reports that the audio devices or their settings may have changed.
class AudioWatcher {
public:
    virtual ~AudioWatcher() = default;

    // Called once, after onChange is set.
    virtual void start() = 0;

    // On the main loop.
    std::function<void()> onChange;
};

}  // namespace brevanto
