// The Bluetooth headphones: the paired ones to offer, and opening a connection to one.
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <memory>

#include "audio/AudioControl.h"
#include "core/ports/UnavailableControllers.h"

namespace brevanto::audio {

namespace {

constexpr std::uint32_t kMajorClassAudio = 4;

struct CollatorClose {
    void operator()(UCollator* collator) const { ucol_close(collator); }
};
using Collator = std::unique_ptr<UCollator, CollatorClose>;

// The user's collation. With no locale set, ICU's default is en_US_POSIX, which puts every
// capital before every small letter even when case is ignored: the root order is what such a
// user expects. ICU's C interface, so its collation library is opened only when a sort needs it.
Collator userCollator() {
    const char* locale = uloc_getDefault();
    if (std::strcmp(locale, "en_US_POSIX") == 0) locale = "";
    UErrorCode status = U_ZERO_ERROR;
    Collator collator(ucol_open(locale, &status));
    if (U_FAILURE(status) || !collator) return nullptr;
    ucol_setAttribute(collator.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    ucol_setStrength(collator.get(), UCOL_SECONDARY);
    if (U_FAILURE(status)) return nullptr;
    return collator;
}

}  // namespace

void AudioControl::sortByName(std::vector<Headphones>& headphones) {
    auto collator = userCollator();
    if (!collator) {
        std::stable_sort(headphones.begin(), headphones.end(),
                         [](const Headphones& a, const Headphones& b) { return a.name < b.name; });
        return;
    }
    std::stable_sort(headphones.begin(), headphones.end(), [&collator](const Headphones& a, const Headphones& b) {
        UErrorCode status = U_ZERO_ERROR;
        return ucol_strcollUTF8(collator.get(), a.name.data(), static_cast<std::int32_t>(a.name.size()), b.name.data(),
                                static_cast<std::int32_t>(b.name.size()), &status) == UCOL_LESS;
    });
}

std::vector<Headphones> AudioControl::pairedHeadphones(Bluetooth& bluetooth) {
    std::vector<Headphones> list;
    const auto devices = bluetooth.pairedDevices();
    if (!devices) return list;
    for (const auto& device : *devices) {
        if (device.deviceClassMajor != kMajorClassAudio || device.connected) continue;
        if (!device.addressString || !device.name || device.name->empty()) continue;
        list.push_back(Headphones{*device.name, *device.addressString});
    }
    sortByName(list);
    return list;
}

ErrorText AudioControl::connectHeadphones(Bluetooth& bluetooth, const std::string& address) {
    const auto status = bluetooth.openConnection(address);
    if (!status) return "unknown device " + address;
    if (*status == Bluetooth::success) return std::nullopt;
    char text[32];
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
