#pragma once

#include "platform/sim/SimulatedPlayers.h"

namespace brevanto::testing {

// The players' script texts exactly as Music and Spotify are to receive them, kept apart from
// the helper's own constants: the simulated players learn these, so a helper text that drifts
// is refused when it compiles. Texts that carry a value are POSIX extended expressions.
PlayerScriptBook goldenPlayerScripts();

}  // namespace brevanto::testing
