/*
 * Translates the system's consent status into the access value shown to the phone.
 */
#include "platform/AutomationPermission.h"

namespace brevanto {

std::optional<PlayerAccess> accessFromAutomationStatus(std::optional<int> status) {
    if (!status) return std::nullopt;
    switch (*status) {
        case AutomationPermission::allowed:
            return PlayerAccess::allowed;
        case AutomationPermission::wouldAsk:
            return PlayerAccess::notAsked;
        case AutomationPermission::denied:
            return PlayerAccess::denied;
        // notRunning and unlisted statuses say nothing about consent, so they give none instead of
        // passing for a refusal.
        default:
            return std::nullopt;
    }
}

}  // namespace brevanto
