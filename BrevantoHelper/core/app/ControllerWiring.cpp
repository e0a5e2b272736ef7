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
#include "platform/Accessibility.h"
// Apps, links, Shortcuts and app icons.
#include "mac/AppButtons.h"

namespace brevanto {

ControllerFactory wireControllers(const PlatformPtr& platform) {
    ControllerFactory make;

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

    // macSwitches: the six switches, lock and sleep.

    // macButtons: key presses, apps, links and Shortcuts.

    // macExtras: media keys and app icons.

    // macStatusSampler, appInfo and macInfo need no platform service: ControllerFactory makes
    // the real ones already.

    // Apps, links, Shortcuts and app icons over whichever controllers handle the keys above.
    make.macButtons = [platform, keys = make.macButtons](const MainLoopPtr& loop) {
        return std::make_shared<mac::AppButtons>(platform, keys(loop));
    };
    make.macExtras = [platform, keys = make.macExtras](const MainLoopPtr& loop) {
        return std::make_shared<mac::AppIconExtras>(platform, keys(loop));
    };

    return make;
}

}  // namespace brevanto
