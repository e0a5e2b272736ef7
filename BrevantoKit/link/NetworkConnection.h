#pragma once

// Real connections over the process's network thread.

#include <cstdint>
#include <string>

#include "link/Connection.h"
#include "link/Transport.h"

namespace brevanto {

struct NetworkConnection {
    // An outbound connection to `host` (an address or a name) and `port`, not yet started.
    // With TLS, `parameters.keys` holds the one key to offer.
    // Connect failures (refused, unreachable, the deadline) report waiting(e) and stay
    // there until cancelled; a failed or timed-out TLS handshake reports failed(e).
    // Throws LinkError when the TLS context cannot be built.
    static ConnectionPtr create(std::string host, std::uint16_t port, const TransportParameters& parameters);

    // Bytes waiting to be sent over every connection of the process, and the most there
    // have been since the last call of resetPeakWaiting() (tests and benchmarks).
    static std::size_t bytesWaiting();
    static std::size_t peakBytesWaiting();
    static void resetPeakWaiting();
};

}  // namespace brevanto
