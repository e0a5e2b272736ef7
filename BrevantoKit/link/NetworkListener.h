#pragma once

// A real listener on the process's network thread.

#include <cstdint>
#include <string>

#include "link/Listener.h"
#include "link/Transport.h"

namespace brevanto {

struct NetworkListener {
    // Listens on `port`, else on `parameters.port` (0: the system chooses; port() tells which) on
    // `parameters.localAddress`, or where that is empty on every address, dual-stack [::]
    // where the system allows it, else 0.0.0.0. The socket is made, bound
    // and listening when this returns; a failure throws LinkError. With TLS, one context
    // serves every connection and the peer names which of `parameters.keys` it uses.
    static ListenerPtr create(const TransportParameters& parameters, std::uint16_t port = 0);
    // create() as a ListenerFactory, for owners that tests give fakes instead; a non-empty
    // `localAddress` replaces the parameters' own.
    static ListenerFactory factory(std::string localAddress = {});
    // Tests listen on 127.0.0.1 only.
    static ListenerPtr createOnLoopback(TransportParameters parameters, std::uint16_t port = 0);
};

}  // namespace brevanto
