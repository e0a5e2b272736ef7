/*
 * Assembles a set of platform services over one simulated world and, as a separate step, fills
 * such a world with demo content. The services keep their state in the world, so the seeding
 * functions can work through short-lived service objects of their own and the bundle's objects
 * still see the results. Two members reach outside the world: the launcher falls back on real
 * processes, and the keyboard layout comes from XKB.
 */
#include "platform/sim/SimulatedPlatform.h"

#include "platform/NotificationCenter.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/XkbKeyboardLayout.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedBluetooth.h"
#include "platform/sim/SimulatedKeys.h"
#include "platform/sim/SimulatedLauncher.h"
#include "platform/sim/SimulatedMusicAirPlay.h"
#include "platform/sim/SimulatedNetwork.h"
#include "platform/sim/SimulatedPlayers.h"
#include "platform/sim/SimulatedPower.h"
#include "platform/sim/SimulatedPreferences.h"
#include "platform/sim/SimulatedScriptHost.h"
#include "platform/sim/SimulatedSettingsPanes.h"
#include "platform/sim/SimulatedShortcuts.h"
#include "platform/sim/SimulatedSwitchWorld.h"
#include "platform/sim/SimulatedWeb.h"
#include "platform/sim/SimulatedWindows.h"

namespace brevanto {

std::shared_ptr<PlatformBundle> simulatedPlatform(const SimulatedDesktopPtr& world) {
    auto bundle = std::make_shared<PlatformBundle>();
    // The bundle shares the world's own runtime, so its users and the simulated changes run on one
    // main loop and one clock.
    bundle->runtime = world->runtime();
    bundle->name = "simulated";
    bundle->notifications = world->notifications();
    // Kept under its concrete type because the tool installers below need it; the bundle's member
    // exposes it as the platform's launcher.
    auto launcher = std::make_shared<SimulatedLauncher>(world, std::make_shared<PosixProcessLauncher>());
    bundle->launcher = launcher;
    bundle->accessibility = std::make_shared<SimulatedAccessibility>(world);
    bundle->apps = std::make_shared<SimulatedApps>(world);
    bundle->keys = std::make_shared<SimulatedKeys>(world);
    bundle->settingsPanes = std::make_shared<SimulatedSettingsPanes>(world);

    // Each further simulated service sets its member on its own line here, over the same world.
    bundle->windows = std::make_shared<SimulatedWindowList>(world);
    bundle->preferences = std::make_shared<SimulatedPreferences>(world);
    bundle->power = std::make_shared<SimulatedPower>(world);
    bundle->scripts = std::make_shared<SimulatedScriptHost>(world);
    bundle->automation = std::make_shared<SimulatedAutomation>(world);
    bundle->appCatalog = std::make_shared<SimulatedAppCatalog>(world);
    installSwitchWorld(world, *launcher);
    // Layouts are real: the simulated Mac types with a US keyboard.
    bundle->keyboardLayout = std::make_shared<XkbKeyboardLayout>(XkbKeyboardLayout::Names{});
    // This temporary is gone after the line, but tools added to the launcher stay, since their
    // table is in the world's LauncherState.
    SimulatedShortcuts(world).installTool(*launcher);
    bundle->audio = std::make_shared<SimulatedAudio>(world);
    // This is the same registry that any other simulatedNetwork call on this world returns, so a
    // service put there by a test shows up in the bundle's discovery.
    bundle->discovery = simulatedNetwork(world);
    bundle->bluetooth = std::make_shared<SimulatedBluetooth>(world);
    bundle->http = std::make_shared<SimulatedWeb>(world);

    return bundle;
}

namespace {

void seedApps(const SimulatedDesktopPtr& world) {
    SimulatedApps apps(world);
    apps.launch({"com.apple.finder", "Finder"});
    apps.launch({"com.apple.Safari", "Safari"});
    apps.launch({"com.apple.Notes", "Notes"});
    apps.launch({"com.apple.Music", "Music"});
    apps.launch({"com.apple.TextEdit", "TextEdit", ActivationPolicy::regular, false, true});
}

void seedShortcuts(const SimulatedDesktopPtr& world) {
    SimulatedShortcuts shortcuts(world);
    // The identifiers are fixed, so a shortcut keeps the same one from run to run.
    shortcuts.add({"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F", "Focus Mode", 0, ""});
    shortcuts.add({"0B9A8C7D-6E5F-4A3B-9C2D-1E0F2A3B4C5D", "Lights Off", 0, ""});
}

}  // namespace

void seedDemoWorld(const SimulatedDesktopPtr& world) {
    SimulatedAccessibility(world).setTrusted(true);
    seedApps(world);

    // Each further simulated service seeds its part on its own line here (its windows, devices,
    // players), from a function in its own file.
    seedShortcuts(world);
    seedDemoWindows(world);
    // seedDemoCall looks up the default input in this world's audio, so this has to run before a
    // demo call is added.
    seedDemoAudio(world);
    seedDemoPlayers(world);
    seedDemoBluetooth(world);
    // The device list is replaced, not extended, so seeding again leaves five devices rather than
    // ten; the other AirPlay settings stay as they were.
    seedDemoMusicAirPlay(world);
}

}  // namespace brevanto
