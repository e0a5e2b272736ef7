#pragma once

#include <string>

#include "link/PairingCode.h"
#include "runtime/Clock.h"

namespace brevanto {

// The phone that waits for the user's approval: what the panel shows.
// The code is wiped when the request goes and has no text form but digits(), so a
// request cannot end up in a log line by accident.
struct PairingRequest {
    std::string deviceID;
    std::string deviceName;  // cleaned by the server
    PairingCode code;        // six digits
    WallTime expires;        // when the code was first shown, plus 120 s
    bool codeMatched = false;

    friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

}  // namespace brevanto
