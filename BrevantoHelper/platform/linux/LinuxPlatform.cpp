#include "platform/linux/LinuxPlatform.h"

#include "link/AvahiBrowser.h"
#include "platform/linux/CompositorWindows.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/BluezBluetooth.h"
#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/MprisPlayerControl.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/ProcCameras.h"
#include "platform/linux/DpmsDisplay.h"
#include "platform/linux/GSettingsPreferences.h"
#include "platform/linux/KWinScripting.h"
#include "platform/linux/LinuxSwitchDesktop.h"
#include "platform/linux/PulseAudioHal.h"
#include "lazy/PulseLibrary.h"
#include "platform/linux/SessionServices.h"
#include "platform/linux/SwayIpc.h"
#include "platform/linux/X11Windows.h"
#include "platform/linux/XTestKeyEvents.h"
#include "platform/linux/XdgAppCatalog.h"
#include "platform/linux/XkbKeyboardLayout.h"

#include <cstdlib>
#include <string>

namespace brevanto {

std::shared_ptr<PlatformBundle> basicPlatform(Runtime runtime) {
    auto bundle = minimalPlatform(std::move(runtime));
    bundle->launcher = std::make_shared<PosixProcessLauncher>();
    return bundle;
}

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Windows on Wayland: only where the compositor opens an interface for them to other programs.
// The start line says which one, or why there is none.
void addWaylandWindows(PlatformBundle& bundle) {
    auto use = [&bundle](std::shared_ptr<Compositor> compositor) {
        auto windows = std::make_shared<CompositorWindows>(std::move(compositor));
        bundle.forms.push_back(windows->describe());
        bundle.windows = windows;
        bundle.windowApps = windows;
        bundle.windowElements = windows;
    };
    if (const std::string sway = environment("SWAYSOCK"); !sway.empty()) {
        if (auto ipc = SwayIpc::connect(sway)) {
            use(ipc);
        } else {
            bundle.forms.push_back("windows: not available (the sway IPC socket does not answer)");
        }
        return;
    }
    const std::string desktop = environment("XDG_CURRENT_DESKTOP");
    if (desktop.find("KDE") != std::string::npos) {
        if (auto kwin = KWinScripting::connect()) {
            use(kwin);
        } else {
            bundle.forms.push_back("windows: not available (KWin does not answer on the session bus)");
        }
        return;
    }
    if (desktop.find("GNOME") != std::string::npos) {
        bundle.forms.push_back("windows: not available (GNOME Shell opens no window interface to other programs)");
        return;
    }
    bundle.forms.push_back("windows: not available (Wayland: the compositor opens no window interface)");
}

// Keys on Wayland: the desktop portal, once the person has approved it. Its session is
// restored (or asked for, the first time) on the pool: the dialog must not hold the start.
void addPortalKeys(PlatformBundle& bundle, LinuxAccessibility& accessibility, PortalConsentStore consent) {
    auto portal = PortalKeyEvents::connect(std::move(consent));
    if (!portal) {
        bundle.forms.push_back("keys: not available (no RemoteDesktop portal)");
        return;
    }
    bundle.forms.push_back("keys: RemoteDesktop portal");
    accessibility.grantThrough(portal);
    bundle.keys = portal;
    if (bundle.runtime.pool) bundle.runtime.pool->submit([portal] { (void)portal->resume(); });
}

}  // namespace

std::shared_ptr<PlatformBundle> linuxPlatform(Runtime runtime, PortalConsentStore consent) {
    auto bundle = basicPlatform(std::move(runtime));

    // Trust: an X11 session with XTest. Other apps' elements (the call apps' controls) through
    // AT-SPI, connected when first asked.
    auto accessibility = std::make_shared<LinuxAccessibility>(std::function<X11Probe()>{},
                                                              std::make_shared<AtSpiAccessibility>());
    bundle->forms.push_back(accessibility->lastProbe().describe());
    bundle->accessibility = accessibility;

    // Windows: the X11 desktop that the trust above found.
    if (accessibility->isProcessTrusted()) {
        if (auto windows = X11Windows::open()) {
            bundle->forms.push_back(windows->describe());
            bundle->windows = windows;
            bundle->windowApps = windows;
            bundle->windowElements = windows;
        }
    }

    // Key events: XTest on that display, typed with the server's own keymap, or the desktop
    // portal on Wayland; without a display the layout comes from the xkb data.
    const X11Probe probe = accessibility->lastProbe();
    if (probe.controls()) {
        bundle->keys = XTestKeyEvents::open(probe.name);
        bundle->keyboardLayout = XkbKeyboardLayout::fromServer(probe.name);
    }
    if (probe.wayland) {
        addWaylandWindows(*bundle);
        addPortalKeys(*bundle, *accessibility, std::move(consent));
    }
    if (!bundle->keyboardLayout) bundle->keyboardLayout = std::make_shared<XkbKeyboardLayout>(XkbKeyboardLayout::systemNames());

    // Apps, icons and links: XDG desktop entries, the icon theme and xdg-open. Every desktop
    // has them, so the start line does not name them.
    auto settings = std::make_shared<GSettingsPreferences>();
    XdgAppCatalog::Options catalogOptions;
    catalogOptions.desktopIconTheme = [settings] { return settings->iconTheme(); };
    auto catalog = std::make_shared<XdgAppCatalog>(bundle->runtime.mainLoop, bundle->launcher, catalogOptions);
    bundle->appCatalog = catalog;
    // Apps owning windows go by the ids of their desktop entries, as installed apps do.
    if (auto x11 = std::dynamic_pointer_cast<X11Windows>(bundle->windows)) x11->identifyAppsWith(catalog);
    if (auto wayland = std::dynamic_pointer_cast<CompositorWindows>(bundle->windows)) wayland->identifyAppsWith(catalog);

    // Bonjour browsing through the Avahi daemon; it waits for the daemon when there is none.
    bundle->discovery = AvahiBrowser::create();

    // Sound: a PulseAudio server (or PipeWire's) that answers now; without one, audio requests
    // keep failing as not available. Where no server can be there, the library stays unloaded.
    if (auto pulse = pulseServerMayAnswer(PulseServerLookup::fromEnvironment()) ? PulseAudioHal::connect() : nullptr) {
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

    // Players: an MPRIS player on the session bus stands in for Spotify (Music has no form
    // here). Permissions for other apps go on to whatever answered them before.
    if (auto players = MprisPlayers::connect()) {
        bundle->players = MprisPlayerControl::make(players, bundle->notifications,
                                                   bundle->runtime.makeQueue("brevanto.mpris-notes"));
        bundle->automation = std::make_shared<MprisAutomation>(players, bundle->automation);
        bundle->forms.push_back("MPRIS on the session bus");
    }
    // Cameras: the video devices and the processes holding them, as /dev and /proc show them.
    bundle->cameras = std::make_shared<ProcCameras>();
    // Switches, lock and sleep: GSettings, logind, the screen saver and DPMS. The switches
    // exist on every desktop; each one whose service does not answer reads as its fallback and
    // fails when set.
    auto switchDesktop = std::make_shared<LinuxSwitchDesktop>(
        bundle->runtime.mainLoop, settings, std::make_shared<SessionServices>(),
        probe.display && !probe.wayland ? DpmsDisplay::open(probe.name.c_str()) : nullptr);
    bundle->forms.push_back("switches: " + switchDesktop->describe());
    bundle->preferences = settings;
    bundle->power = switchDesktop;

    // Each further real form adds its block here: make it when its service answers, set its
    // member and name it in `forms`.

    return bundle;
}

}  // namespace brevanto
