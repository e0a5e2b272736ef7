#pragma once

struct sd_bus;

namespace brevanto {

// Milliseconds until sd-bus wants to be called again, for poll(); -1: no deadline.
int sdBusPollTimeout(sd_bus* bus);

}  // namespace brevanto
