#pragma once

namespace brevanto {

class HelperModel;

// The user's answers to the code on show, from the panel's card or a local command; either may
// answer. Allowing leaves the request until the server ends the pairing; declining removes it
// at once. Main loop only.
void allowPairing(HelperModel& model);
void declinePairing(HelperModel& model);

}  // namespace brevanto
