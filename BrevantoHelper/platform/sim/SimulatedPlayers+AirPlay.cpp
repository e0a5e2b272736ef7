// Music's AirPlay devices as the simulated Music answers for them.
#include "platform/sim/SimulatedPlayers.h"

namespace brevanto {

std::map<std::string, PlayerBehaviour> musicAirPlayBehaviours() { return {}; }

}  // namespace brevanto
