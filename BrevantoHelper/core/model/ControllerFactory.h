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

// Makes the model's controllers. An entry without a real form yet is a stand-in that does
// nothing and says so ("audio: not available"); a real controller plugs in by replacing it,
// in wireControllers() (core/app/ControllerWiring.cpp) when it acts through the platform
// bundle, which each such entry captures.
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
