/*
 * Opens sd-bus connections, releases them and their messages, and turns a connection's next
 * deadline into a timeout for poll().
 */
#include "platform/linux/SdBusPoll.h"

#include <systemd/sd-bus.h>

#include <climits>
#include <cstdint>
#include <ctime>

namespace brevanto {

void SdBusCloser::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

void SdBusMessageUnref::operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }

int sdBusPollTimeout(sd_bus* bus) {
    std::uint64_t until = 0;
    // Both a failed query and "no deadline" give -1, which poll() takes as waiting without limit.
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (until <= nowUsec) return 0;
    // Rounds up, so 1 µs left gives 1 ms and 1001 µs gives 2; rounding down would give 0 and spin
    // until the deadline.
    const std::uint64_t ms = (until - nowUsec + 999) / 1000;
    return ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

sd_bus* sdBusOpen(const std::string& address, DefaultBus fallback) {
    sd_bus* bus = nullptr;
    if (address.empty()) {
        const int opened = fallback == DefaultBus::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
        return opened < 0 ? nullptr : bus;
    }
    if (sd_bus_new(&bus) < 0) return nullptr;
    // The bus client flag must be set before the start, which then sends the Hello call a message
    // bus expects.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

}  // namespace brevanto
