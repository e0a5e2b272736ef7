/*
 * Words the time-out error for both ways of waiting in KeychainQueue, in whole seconds.
 */
#include "core/settings/KeychainQueue.h"

#include <cmath>

namespace brevanto {

std::string KeychainQueue::timeoutText(Duration bound) {
    // Halves round away from zero: 2.5 s reads as 3.
    const double whole = std::round(toSeconds(bound));
    return "the keychain did not answer within " + std::to_string(static_cast<long long>(whole)) + " s";
}

}  // namespace brevanto
