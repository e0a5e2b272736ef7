#pragma once

#include "wire/MacControl.h"

namespace brevanto {

// Battery, storage, processor, memory, network and thermal state. Main loop.
class MacStatusSampler {
public:
    virtual ~MacStatusSampler() = default;

    // A sample now; keeps the 2 s sampler running until 20 s after the last call.
    virtual MacStatus read() = 0;
};

}  // namespace brevanto
