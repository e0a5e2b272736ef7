#pragma once

#include "platform/sim/SimulatedPlayers.h"

namespace brevanto::audio {

// The player scripts this helper sends, under the simulated players' operation names: what the
// demo world's players are taught, so the simulated helper can show and drive them. Texts that
// carry a value become expressions built from the helper's own text around the value.
PlayerScriptBook helperPlayerScriptBook();

// The book of Music's AirPlay operations made from the helper's own texts, for a simulated
// desktop that is to understand whatever the helper sends (the demo world). Tests teach their
// golden copies instead.
PlayerScriptBook musicAirPlayBook();

}  // namespace brevanto::audio
