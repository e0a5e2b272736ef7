// Where each subsystem plugs its real controller in place of the "not available" stand-in that
// ControllerFactory starts with: replace the entry's comment line with an assignment such as
//
//     make.windowControl = [platform](const MainLoopPtr& loop) {
//         return std::make_shared<MacWindowControl>(loop, platform);
//     };
//
// One entry per controller, each kept apart from its neighbours by its comment line.
#include "core/app/ControllerWiring.h"

#include "core/ports/UnavailableControllers.h"
#include "core/settings/UserDefaultsMemory.h"
#include "mac/MacButtons.h"
#include "mac/MacSwitches.h"
#include "platform/Accessibility.h"

namespace brevanto {

ControllerFactory wireControllers(const PlatformPtr& platform, std::shared_ptr<UserDefaults> defaults) {
    ControllerFactory make;
    if (!defaults) defaults = std::make_shared<UserDefaultsMemory>();

    // audioControl: audio devices, volume and mute; the Bluetooth headphones.

    // audioWatcher: audio device changes.

    // airPlayBrowser: AirPlay speakers seen on the network.

    // callMonitor: call apps, their state and actions.

    // soundMeter: the level meter's capture.

    // playerScripts: the players' scripts actor.

    // nowPlayingEngine: what the players play.

    // windowControl: reading, watching, placing and arranging windows; show desktop. Until then
    // the stand-in's empty snapshot carries the desktop's trust.
    make.windowControl = [platform](const MainLoopPtr& loop) {
        auto accessibility = platform->accessibility;
        return std::make_shared<UnavailableWindowControl>(
            loop, [accessibility] { return accessibility && accessibility->isProcessTrusted(); });
    };

    // macSwitches: the six switches, lock and sleep, where the desktop has what they act
    // through; otherwise the stand-in answers every change with a failure.
    if (mac::MacSwitches::available(*platform)) {
        make.macSwitches = [platform, defaults](const MainLoopPtr&) { return mac::MacSwitches::make(platform, defaults); };
    }

    // macButtons: key presses, apps, links and Shortcuts. Keys fail with their own texts where
    // the desktop has no key events.
    make.macButtons = [platform](const MainLoopPtr&) { return mac::MacButtons::make(platform); };

    // macExtras: media keys and app icons.
    make.macExtras = [platform](const MainLoopPtr&) { return std::make_shared<mac::MacExtras>(platform); };

    // macStatusSampler, appInfo and macInfo need no platform service: ControllerFactory makes
    // the real ones already.

    return make;
}

}  // namespace brevanto
