#pragma once

#include <functional>
#include <memory>

#include "core/ports/AirPlayBrowser.h"
#include "core/ports/AppInfo.h"
#include "core/ports/AudioControl.h"
#include "core/ports/AudioWatcher.h"
#include "core/ports/CallMonitor.h"
#include "core/ports/MacButtons.h"
#include "core/ports/MacExtras.h"
#include "core/ports/MacInfo.h"
#include "core/ports/MacStatusSampler.h"
#include "core/ports/MacSwitches.h"
#include "core/ports/NowPlayingEngine.h"
#include "core/ports/PlayerScripts.h"
#include "core/ports/SoundMeter.h"
#include "core/ports/WindowControl.h"
#include "runtime/Executor.h"

namespace brevanto {

// Makes the model's controllers. Every entry starts as a stand-in that does nothing and says
// so ("audio: not available"); the real controllers are plugged in by the application alone
// (machineControllers() and wireControllers() in core/app/ControllerWiring.cpp), so the model
// knows only the ports.
struct ControllerFactory {
    template <class T>
    using Make = std::function<std::shared_ptr<T>(const MainLoopPtr& mainLoop)>;

    ControllerFactory();

    Make<AudioControl> audioControl;
    Make<AudioWatcher> audioWatcher;
    Make<CallMonitor> callMonitor;
    Make<PlayerScripts> playerScripts;
    std::function<std::shared_ptr<NowPlayingEngine>(const MainLoopPtr&, std::shared_ptr<PlayerScripts>)>
        nowPlayingEngine;
    Make<WindowControl> windowControl;
    Make<MacSwitches> macSwitches;
    Make<MacStatusSampler> macStatusSampler;
    Make<SoundMeter> soundMeter;
    Make<AirPlayBrowser> airPlayBrowser;
    Make<MacButtons> macButtons;
    Make<MacExtras> macExtras;
    Make<AppInfo> appInfo;
    Make<MacInfo> macInfo;
};

}  // namespace brevanto
