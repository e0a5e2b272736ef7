#include "core/model/ControllerFactory.h"

#include "core/ports/UnavailableControllers.h"
#include "mac/AppInfo.h"
#include "mac/MacInfo.h"
#include "mac/MacStatusSampler.h"
#include "platform/linux/BuildInfoDictionary.h"
#include "platform/linux/LinuxHardwareModel.h"
#include "platform/linux/LinuxStatusSource.h"

namespace brevanto {

ControllerFactory::ControllerFactory()
    : audioControl([](const MainLoopPtr&) { return std::make_shared<UnavailableAudioControl>(); }),
      audioWatcher([](const MainLoopPtr&) { return std::make_shared<UnavailableAudioWatcher>(); }),
      callMonitor([](const MainLoopPtr& loop) { return std::make_shared<UnavailableCallMonitor>(loop); }),
      playerScripts([](const MainLoopPtr& loop) { return std::make_shared<UnavailablePlayerScripts>(loop); }),
      nowPlayingEngine([](const MainLoopPtr& loop, std::shared_ptr<PlayerScripts> scripts) {
          return std::make_shared<UnavailableNowPlayingEngine>(loop, std::move(scripts));
      }),
      windowControl([](const MainLoopPtr& loop) { return std::make_shared<UnavailableWindowControl>(loop); }),
      macSwitches([](const MainLoopPtr& loop) { return std::make_shared<UnavailableMacSwitches>(loop); }),
      macStatusSampler([](const MainLoopPtr& loop) {
          return mac::MacStatusSampler::make(loop, std::make_shared<LinuxStatusSource>());
      }),
      soundMeter([](const MainLoopPtr&) { return std::make_shared<UnavailableSoundMeter>(); }),
      airPlayBrowser([](const MainLoopPtr&) { return std::make_shared<UnavailableAirPlayBrowser>(); }),
      macButtons([](const MainLoopPtr& loop) { return std::make_shared<UnavailableMacButtons>(loop); }),
      macExtras([](const MainLoopPtr&) { return std::make_shared<UnavailableMacExtras>(); }),
      appInfo([](const MainLoopPtr&) { return std::make_shared<mac::AppInfo>(std::make_shared<BuildInfoDictionary>()); }),
      macInfo([](const MainLoopPtr&) { return std::make_shared<mac::MacInfo>(std::make_shared<LinuxHardwareModel>()); }) {}

}  // namespace brevanto
