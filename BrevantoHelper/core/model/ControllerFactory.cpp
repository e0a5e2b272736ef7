/*
 * Gives the controller slots listed here default makers that return the Unavailable variant of
 * each controller. Constructing the factory only stores these functions; a controller comes into
 * being when its maker is called with the main loop. Some makers pass that loop on to their
 * object, the others ignore it.
 */
#include "core/model/ControllerFactory.h"

#include "core/ports/UnavailableControllers.h"

namespace brevanto {

// The makers keep nothing between calls: each call returns a new object, so a caller that needs
// one shared instance must hold on to the pointer it gets.
ControllerFactory::ControllerFactory()
    : audioControl([](const MainLoopPtr&) { return std::make_shared<UnavailableAudioControl>(); }),
      audioWatcher([](const MainLoopPtr&) { return std::make_shared<UnavailableAudioWatcher>(); }),
      callMonitor([](const MainLoopPtr& loop) { return std::make_shared<UnavailableCallMonitor>(loop); }),
      playerScripts([](const MainLoopPtr& loop) { return std::make_shared<UnavailablePlayerScripts>(loop); }),
      nowPlayingEngine([](const MainLoopPtr& loop, std::shared_ptr<PlayerScripts> scripts) {
          // The engine takes over the scripts object its caller passes in and does not call
          // `playerScripts` for one of its own.
          return std::make_shared<UnavailableNowPlayingEngine>(loop, std::move(scripts));
      }),
      windowControl([](const MainLoopPtr& loop) { return std::make_shared<UnavailableWindowControl>(loop); }),
      macSwitches([](const MainLoopPtr& loop) { return std::make_shared<UnavailableMacSwitches>(loop); }),
      macStatusSampler([](const MainLoopPtr&) { return std::make_shared<UnavailableMacStatusSampler>(); }),
      soundMeter([](const MainLoopPtr&) { return std::make_shared<UnavailableSoundMeter>(); }),
      airPlayBrowser([](const MainLoopPtr&) { return std::make_shared<UnavailableAirPlayBrowser>(); }),
      macButtons([](const MainLoopPtr& loop) { return std::make_shared<UnavailableMacButtons>(loop); }),
      macExtras([](const MainLoopPtr&) { return std::make_shared<UnavailableMacExtras>(); }),
      appInfo([](const MainLoopPtr&) { return std::make_shared<UnavailableAppInfo>(); }),
      macInfo([](const MainLoopPtr&) { return std::make_shared<UnavailableMacInfo>(); }) {}

}  // namespace brevanto
