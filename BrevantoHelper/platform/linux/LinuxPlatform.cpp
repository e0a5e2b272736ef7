#include "platform/linux/LinuxPlatform.h"

#include "link/AvahiBrowser.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/BluezBluetooth.h"
#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/PulseAudioHal.h"
#include "platform/linux/X11Windows.h"
#include "platform/linux/XTestKeyEvents.h"
#include "platform/linux/XdgAppCatalog.h"
#include "platform/linux/XkbKeyboardLayout.h"

namespace brevanto {

std::shared_ptr<PlatformBundle> linuxPlatform(Runtime runtime) {
    auto bundle = basicPlatform(std::move(runtime));

    // Trust: an X11 session with XTest.
    auto accessibility = std::make_shared<LinuxAccessibility>();
    bundle->forms.push_back(accessibility->lastProbe().describe());
    bundle->accessibility = accessibility;

    // Windows: the X11 desktop that the trust above found.
    if (accessibility->isProcessTrusted()) {
        if (auto windows = X11Windows::open()) {
            bundle->forms.push_back(windows->describe());
            bundle->windows = windows;
        }
    }

    // Key events: XTest on that display. Layouts come from the xkb data either way.
    const X11Probe probe = accessibility->lastProbe();
    if (probe.controls()) bundle->keys = XTestKeyEvents::open(probe.name);
    bundle->keyboardLayout = std::make_shared<XkbKeyboardLayout>(XkbKeyboardLayout::systemNames());

    // Apps, icons and links: XDG desktop entries, the icon theme and xdg-open. Every desktop
    // has them, so the start line does not name them.
    bundle->appCatalog = std::make_shared<XdgAppCatalog>(bundle->runtime.mainLoop, bundle->launcher);

    // Bonjour browsing through the Avahi daemon; it waits for the daemon when there is none.
    bundle->discovery = AvahiBrowser::create();

    // Sound: a PulseAudio server (or PipeWire's) that answers now; without one, audio requests
    // keep failing as not available.
    if (auto pulse = PulseAudioHal::connect()) {
        bundle->forms.push_back(pulse->describe());
        bundle->audio = pulse;
    }

    // Covers: libcurl over http and https; every machine has it, so the start line does not
    // name it.
    bundle->http = std::make_shared<CurlHttpClient>();
    // Bluetooth: BlueZ on the system bus, running or startable there; without it, headphones
    // are not listed and connecting them is not available.
    if (auto bluez = BluezBluetooth::connect()) {
        bundle->forms.push_back(bluez->describe());
        bundle->bluetooth = bluez;
    }

    // Each further real form adds its block here: make it when its service answers, set its
    // member and name it in `forms`.

    return bundle;
}

}  // namespace brevanto
