/*
 * Builds the log text of service endpoints and of the events that carry them.
 */
#include "link/Advertiser.h"

namespace brevanto {

std::string ServiceEndpoint::description() const {
    std::string d = domain.empty() ? std::string("local.") : domain;
    // The dot is added only when missing: "local" and "local." both end as "local.". The default
    // above keeps d non-empty, which back() needs.
    if (d.back() != '.') d += '.';
    return name + "." + type + "." + d;
}

std::string AdvertiseEvent::description() const {
    switch (kind) {
        case Kind::added:
            return "add(" + service.description() + ")";
        case Kind::removed:
            return "remove(" + service.description() + ")";
        case Kind::collision:
            return "collision(" + service.description() + "), renaming to " + newName;
        case Kind::failed:
            return "failed(" + service.description() + "): " + error;
    }
    return "?";
}

}  // namespace brevanto
