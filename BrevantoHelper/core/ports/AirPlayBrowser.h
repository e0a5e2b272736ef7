#pragma once

#include "core/ports/PortTypes.h"

namespace brevanto {

// Browses the network for AirPlay speakers, on its own queue.
class AirPlayBrowser {
public:
    virtual ~AirPlayBrowser() = default;

    // Any thread; the browsing starts asynchronously.
    virtual void start() = 0;

    LogLine log = [](const std::string&) {};
};

}  // namespace brevanto
