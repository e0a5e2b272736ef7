// Where each subsystem plugs its real controller in place of the "not available" stand-in that
// ControllerFactory starts with: replace the entry's comment line with an assignment such as
//
//     make.windowControl = [platform](const MainLoopPtr& loop) {
//         return std::make_shared<MacWindowControl>(loop, platform);
//     };
//
// One entry per controller, each kept apart from its neighbours by its comment line.
#include "core/app/ControllerWiring.h"

#include "audio/AirPlayBrowser.h"
#include "audio/AudioControl.h"
#include "audio/AudioWatcher.h"
#include "audio/CatalogLookup.h"
#include "audio/NowPlayingEngine.h"
#include "audio/PlayerScripts.h"
#include "audio/SoundMeter.h"
#include "audio/CallMonitor.h"
#include "core/ports/UnavailableControllers.h"
#include "core/settings/UserDefaultsMemory.h"
#include "mac/AppInfo.h"
#include "mac/MacButtons.h"
#include "mac/MacInfo.h"
#include "mac/MacStatusSampler.h"
#include "mac/MacSwitches.h"
#include "mac/WindowControl.h"
#include "platform/Accessibility.h"
#include "platform/linux/BuildInfoDictionary.h"
#include "platform/linux/LinuxHardwareModel.h"
#include "platform/linux/LinuxStatusSource.h"
#include "platform/linux/LinuxSwitchDesktop.h"

namespace brevanto {

namespace {

// A desktop whose window list also answers for its apps and window elements (X11, or a
// Wayland compositor's interface): that list as the apps and, when `elements`, as the
// Accessibility of a bundle of its own.
PlatformPtr withDesktopWindows(const PlatformPtr& platform, bool elements) {
    if (!platform->windowApps) return nullptr;
    auto own = std::make_shared<PlatformBundle>(*platform);
    own->apps = platform->windowApps;
    if (elements && platform->windowElements) own->accessibility = platform->windowElements;
    return own;
}

}  // namespace

ControllerFactory machineControllers() {
    ControllerFactory make;
    make.macStatusSampler = [](const MainLoopPtr& loop) {
        return mac::MacStatusSampler::make(loop, std::make_shared<LinuxStatusSource>());
    };
    make.appInfo = [](const MainLoopPtr&) { return std::make_shared<mac::AppInfo>(std::make_shared<BuildInfoDictionary>()); };
    make.macInfo = [](const MainLoopPtr&) { return std::make_shared<mac::MacInfo>(std::make_shared<LinuxHardwareModel>()); };
    return make;
}

ControllerFactory wireControllers(const PlatformPtr& platform, std::shared_ptr<UserDefaults> defaults) {
    ControllerFactory make = machineControllers();
    if (!defaults) defaults = std::make_shared<UserDefaultsMemory>();

    // audioControl: audio devices, volume and mute; the Bluetooth headphones.
    if (platform->audio) {
        make.audioControl = [platform](const MainLoopPtr&) {
            return std::make_shared<audio::AudioControl>(platform->audio, platform->bluetooth, platform->runtime);
        };
    }

    // audioWatcher: audio device changes.
    if (platform->audio) {
        make.audioWatcher = [platform](const MainLoopPtr&) {
            return audio::AudioWatcher::make(platform->audio, platform->runtime);
        };
    }

    // airPlayBrowser: AirPlay speakers seen on the network.
    if (platform->discovery) {
        make.airPlayBrowser = [platform](const MainLoopPtr&) {
            return audio::AirPlayBrowser::make(platform->discovery, platform->runtime);
        };
    }

    // callMonitor: call apps, their state and actions. Microphone users come from the sound
    // system; where the window list knows the apps (X11, a compositor's interface) they name
    // the processes that have no id of their own.
    if (platform->audio) {
        make.callMonitor = [platform](const MainLoopPtr&) -> std::shared_ptr<CallMonitor> {
            if (auto own = platform->apps ? nullptr : withDesktopWindows(platform, false)) {
                return audio::CallMonitor::make(own);
            }
            return audio::CallMonitor::make(platform);
        };
    }

    // soundMeter: the level meter's capture.
    if (platform->audio) {
        make.soundMeter = [platform](const MainLoopPtr&) {
            return audio::SoundMeter::make(platform->audio, platform->runtime);
        };
    }

    // playerScripts: the players' scripts actor, where the desktop runs scripts and knows its apps.
    if (audio::PlayerScripts::available(*platform)) {
        make.playerScripts = [platform](const MainLoopPtr&) -> std::shared_ptr<PlayerScripts> {
            return audio::PlayerScripts::make(platform);
        };
    }

    // nowPlayingEngine: what the players play, read through the players' scripts actor.
    if (audio::PlayerScripts::available(*platform)) {
        make.nowPlayingEngine = [platform](const MainLoopPtr& loop,
                                           std::shared_ptr<PlayerScripts> scripts) -> std::shared_ptr<NowPlayingEngine> {
            if (auto own = std::dynamic_pointer_cast<audio::PlayerScripts>(scripts)) {
                auto downloads = own->coverDownloads();
                auto engine = audio::NowPlayingEngine::make(platform, std::move(own));
                // Music's covers from the public catalogue when the track has none.
                std::weak_ptr<audio::NowPlayingEngine> weak = engine;
                engine->catalogCover = audio::catalogCoverLookup(
                    std::move(downloads), platform->runtime.mainLoop, [weak](const std::string& line) {
                        if (auto alive = weak.lock()) alive->log(line);
                    });
                return engine;
            }
            return std::make_shared<UnavailableNowPlayingEngine>(loop, std::move(scripts));
        };
    }

    // windowControl: reading, watching, placing and arranging windows; show desktop. Without a
    // window list the stand-in's empty snapshot carries the desktop's trust.
    make.windowControl = [platform](const MainLoopPtr& loop) -> std::shared_ptr<WindowControl> {
        // A desktop's window list answers for its own apps and window elements.
        if (auto own = withDesktopWindows(platform, true)) return mac::WindowControl::make(own);
        if (platform->windows && platform->accessibility && platform->apps) return mac::WindowControl::make(platform);
        auto accessibility = platform->accessibility;
        return std::make_shared<UnavailableWindowControl>(
            loop, [accessibility] { return accessibility && accessibility->isProcessTrusted(); });
    };

    // macSwitches: the six switches, lock and sleep, where the desktop has what they act
    // through; otherwise the stand-in answers every change with a failure.
    if (auto linuxDesktop = LinuxSwitchDesktop::forSwitches(*platform)) {
        // The Linux desktop answers for the Mac services the switches act through.
        make.macSwitches = [linuxDesktop, defaults](const MainLoopPtr&) {
            auto desktop = std::dynamic_pointer_cast<LinuxSwitchDesktop>(linuxDesktop->power);
            return mac::MacSwitches::make(linuxDesktop, defaults, {}, {desktop, desktop, desktop});
        };
    } else if (mac::MacSwitches::available(*platform)) {
        make.macSwitches = [platform, defaults](const MainLoopPtr&) { return mac::MacSwitches::make(platform, defaults); };
    }

    // macButtons: key presses, apps, links and Shortcuts. Keys fail with their own texts where
    // the desktop has no key events.
    make.macButtons = [platform](const MainLoopPtr&) { return mac::MacButtons::make(platform); };

    // macExtras: media keys and app icons.
    make.macExtras = [platform](const MainLoopPtr&) { return std::make_shared<mac::MacExtras>(platform); };

    // macStatusSampler, appInfo and macInfo need no platform service: machineControllers()
    // made the real ones.

    return make;
}

}  // namespace brevanto
