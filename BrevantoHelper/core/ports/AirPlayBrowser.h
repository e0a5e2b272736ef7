#pragma once

#include <set>
#include <string>

#include "support/PortTypes.h"

namespace brevanto {

// Browses the network for AirPlay speakers, on its own queue.
class AirPlayBrowser {
public:
    virtual ~AirPlayBrowser() = default;

    // Any thread; the browsing starts asynchronously.
    virtual void start() = 0;
    // A copy of the names seen on the network now, taken under the browser's lock. Any thread.
    virtual std::set<std::string> seen() const = 0;

    LogLine log = [](const std::string&) {};
};

}  // namespace brevanto
