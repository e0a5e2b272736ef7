#pragma once

#include "platform/sim/SimulatedPlayers.h"

namespace brevanto::testing {

// Music's AirPlay script texts exactly as Music is to receive them, kept apart from the
// helper's own constants. Texts that carry a name or a number are POSIX extended expressions
// in which every name must be one complete, escaped string literal. Music's own volume is the
// player's volume command of the golden player book.
PlayerScriptBook goldenAirPlayScripts();

// The golden player book and the AirPlay one together.
PlayerScriptBook goldenMusicAndAirPlayScripts();

}  // namespace brevanto::testing
