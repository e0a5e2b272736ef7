#pragma once

#include <string>

struct sd_bus;

namespace brevanto {

// Milliseconds until sd-bus wants to be called again, for poll(); -1: no deadline.
int sdBusPollTimeout(sd_bus* bus);

enum class DefaultBus { system, user };

// A started bus connection: the default one when `address` is empty, otherwise the bus at
// that address (a private one in tests). Null when it cannot be opened.
sd_bus* sdBusOpen(const std::string& address, DefaultBus fallback);

}  // namespace brevanto
