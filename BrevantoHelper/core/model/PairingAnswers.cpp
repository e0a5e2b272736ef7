#include "core/model/PairingAnswers.h"

#include "core/model/HelperModel.h"

namespace brevanto {

void allowPairing(HelperModel& model) {
    if (model.server()) model.server()->allowPairing();
}

void declinePairing(HelperModel& model) {
    if (model.server()) model.server()->declinePairing();
    // The same clearing as the server's withdrawal: the request goes, the panel stays.
    model.pairingRequested(std::nullopt);
}

}  // namespace brevanto
