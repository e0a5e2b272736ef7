#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/Clock.h"

#include "link/PairingMessage.h"
#include "link/PairingRequest.h"
#include "link/PairingResponder.h"
#include "link/PairingResult.h"

namespace brevanto {

// The server's view of one pairing connection. Belongs to the server queue: only its
// jobs read or change it.
struct PairingState {
    struct Pending {
        PairingMessage reply;  // accepted(mac)
        PairingResult result;
    };

    PairingState(std::string helperID, std::string helperName)
        : responder(std::move(helperID), std::move(helperName)) {}

    PairingResponder responder;
    std::optional<std::string> deviceID;  // from the accepted start
    bool revealed = false;                // a code was derived
    bool showingCode = false;             // the owner holds a request for it
    bool done = false;                    // accepted was sent
    bool allowed = false;                 // the user allowed this phone
    std::optional<Pending> pending;       // a valid confirmation waiting for the user
    std::optional<PairingRequest> request;
    bool counted = false;                 // already counted as a failed attempt
    bool declined = false;                // the user declined
    bool replaced = false;                // the same phone started again on a new connection
    // A rejection was sent: the connection only waits for its close, so a late confirm
    // or allow can never pair a phone that was told "declined" or "expired".
    bool closing = false;
    // The connection's timers, cancelled when it closes.
    std::vector<TimerID> timers;
};

}  // namespace brevanto
