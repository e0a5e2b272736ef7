#pragma once

#include <memory>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace brevanto {

// Milliseconds until sd-bus wants to be called again, for poll(); -1: no deadline.
int sdBusPollTimeout(sd_bus* bus);

// Owners of a connection (flushed and closed at the end) and of a message.
struct SdBusCloser {
    void operator()(sd_bus* bus) const;
};
struct SdBusMessageUnref {
    void operator()(sd_bus_message* message) const;
};
using SdBusConnection = std::unique_ptr<sd_bus, SdBusCloser>;
using SdBusMessage = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;

enum class DefaultBus { system, user };

// A started bus connection: the default one when `address` is empty, otherwise the bus at
// that address (a private one in tests). Null when it cannot be opened.
sd_bus* sdBusOpen(const std::string& address, DefaultBus fallback);

}  // namespace brevanto
