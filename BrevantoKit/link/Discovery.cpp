#include "link/Discovery.h"

#include "wire/Hash.h"

namespace brevanto {

std::string DiscoveryError::description() const { return text + " (" + std::to_string(code) + ")"; }

std::string BrowseStatus::description() const {
    const std::string detail = error ? error->description() : std::string("no error");
    switch (state) {
        case BrowseState::ready:
            return "ready";
        case BrowseState::waiting:
            return "waiting(" + detail + ")";
        case BrowseState::failed:
            return "failed(" + detail + ")";
        case BrowseState::cancelled:
            return "cancelled";
    }
    return "?";
}

std::string DiscoveredEndpoint::description() const {
    const bool v6 = host.find(':') != std::string::npos;
    std::string address = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    if (!service) return address;
    return service->description() + " at " + address;
}

}  // namespace brevanto

std::size_t std::hash<brevanto::ServiceEndpoint>::operator()(const brevanto::ServiceEndpoint& e) const noexcept {
    std::hash<std::string> h;
    std::size_t seed = h(e.name);
    seed = brevanto::hashCombine(seed, h(e.type));
    return brevanto::hashCombine(seed, h(e.domain));
}

std::size_t std::hash<brevanto::DiscoveredEndpoint>::operator()(
    const brevanto::DiscoveredEndpoint& e) const noexcept {
    std::size_t seed = e.service ? std::hash<brevanto::ServiceEndpoint>{}(*e.service) : 0x5eed;
    seed = brevanto::hashCombine(seed, std::hash<std::string>{}(e.host));
    return brevanto::hashCombine(seed, std::hash<std::uint16_t>{}(e.port));
}
