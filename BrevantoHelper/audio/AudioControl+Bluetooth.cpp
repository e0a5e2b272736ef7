// The Bluetooth headphones: the paired ones to offer, and opening a connection to one.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>

#include "audio/AudioControl.h"
#include "core/ports/UnavailableControllers.h"
#include "platform/NameOrder.h"

namespace brevanto::audio {

namespace {

constexpr std::uint32_t kMajorClassAudio = 4;

}  // namespace

void AudioControl::sortByName(std::vector<Headphones>& headphones) {
    const NameLess less = userNameOrder();
    // Stable, so headphones whose names compare equal keep the order in which they were listed.
    std::stable_sort(headphones.begin(), headphones.end(),
                     [&less](const Headphones& a, const Headphones& b) { return less(a.name, b.name); });
}

std::vector<Headphones> AudioControl::pairedHeadphones(Bluetooth& bluetooth) {
    std::vector<Headphones> list;
    const auto devices = bluetooth.pairedDevices();
    if (!devices) return list;
    for (const auto& device : *devices) {
        // Headphones already connected are left out, since the list offers ones to connect. An
        // entry also needs an address to connect by and a name to show.
        if (device.deviceClassMajor != kMajorClassAudio || device.connected) continue;
        if (!device.addressString || !device.name || device.name->empty()) continue;
        list.push_back(Headphones{*device.name, *device.addressString});
    }
    sortByName(list);
    return list;
}

ErrorText AudioControl::connectHeadphones(Bluetooth& bluetooth, const std::string& address) {
    const auto status = bluetooth.openConnection(address);
    // No status at all is reported as an address that matched no device, apart from a connection
    // that was tried and failed with a code.
    if (!status) return "unknown device " + address;
    if (*status == Bluetooth::success) return std::nullopt;
    char text[32];
    // The cast shows a negative status as its 32-bit pattern: -1 reads 0xffffffff. At 25
    // characters the text fits the buffer.
    std::snprintf(text, sizeof text, "openConnection 0x%08x", static_cast<unsigned>(static_cast<std::uint32_t>(*status)));
    return std::string(text);
}

std::vector<Headphones> AudioControl::pairedHeadphones() {
    if (!bluetooth_) return {};
    return pairedHeadphones(*bluetooth_);
}

ErrorText AudioControl::connectHeadphones(const std::string& address) {
    if (!bluetooth_) return notAvailable("bluetooth");
    return connectHeadphones(*bluetooth_, address);
}

}  // namespace brevanto::audio
