#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/Runtime.h"

namespace brevanto {

class Accessibility;
class KeyEvents;
class KeyboardLayout;
class NotificationCenter;
class ProcessLauncher;
class RunningApps;
class SettingsPanes;
class AppCatalog;
class AudioHal;
class CameraHal;
class Discovery;
class HttpClient;
class AutomationPermission;
class Bluetooth;
class PlayerControl;
class Power;
class Preferences;
class ScriptHost;
class WindowList;

// The platform services of one process, built once by the application (or a test) and passed
// to every controller, so that all of them act on one desktop: the real Linux forms, or the
// simulated desktop. Controllers keep the bundle (a shared pointer) and never reach for a
// service any other way.
//
// A member that is null does not exist on this machine: its controllers answer with their
// failure texts ("... not available"), never with a success. The simulated desktop sets every
// member.
struct PlatformBundle {
    // Where controllers run their work and on which clock they wait.
    Runtime runtime;
    // What the start line names: "simulated", or "Linux" with the real forms reached, each
    // service adding its own ("X11 :0 with XTest", ...).
    std::string name = "Linux";
    std::vector<std::string> forms;
    // "simulated", "Linux (X11 :0 with XTest; ...)".
    std::string description() const;

    // One member per service, one line each.
    std::shared_ptr<NotificationCenter> notifications;  // system-wide notifications of other apps
    std::shared_ptr<ProcessLauncher> launcher;          // tools by argument vector
    std::shared_ptr<Accessibility> accessibility;       // trust, elements, attributes, actions
    std::shared_ptr<RunningApps> apps;                  // running applications and workspace notes
    std::shared_ptr<KeyEvents> keys;                    // keyboard and media-key events
    std::shared_ptr<SettingsPanes> settingsPanes;       // the privacy lists of the system settings
    std::shared_ptr<AudioHal> audio;                       // sound devices, volume, listeners, capture
    std::shared_ptr<CameraHal> cameras;                    // cameras and whether some process uses them
    std::shared_ptr<Bluetooth> bluetooth;                  // paired devices and their connections
    std::shared_ptr<ScriptHost> scripts;                   // the players' and System Events' scripts
    std::shared_ptr<PlayerControl> players;                // the players, where no script reaches them
    std::shared_ptr<AutomationPermission> automation;      // the permission to script another app
    std::shared_ptr<WindowList> windows;                   // the window list and the screens
    // When that list is the desktop's own (X11, a Wayland compositor's interface), what it
    // also answers for: the apps owning windows and their window elements. Unset: nothing.
    std::shared_ptr<RunningApps> windowApps;
    std::shared_ptr<Accessibility> windowElements;
    std::shared_ptr<Power> power;                          // display sleep, sleep, lock, staying awake
    std::shared_ptr<Preferences> preferences;              // other apps' settings and the appearance
    std::shared_ptr<AppCatalog> appCatalog;                // installed apps, icons, opening apps and links
    std::shared_ptr<KeyboardLayout> keyboardLayout;        // which key types which character
    std::shared_ptr<Discovery> discovery;                  // Bonjour browsing (AirPlay speakers)
    std::shared_ptr<HttpClient> http;                      // URL loading: catalogue search, cover downloads
};

using PlatformPtr = std::shared_ptr<const PlatformBundle>;

// Only the runtime and an in-process notification centre; untrusted, with no launcher, no
// applications and no events. What a model gets when its environment names no platform.
std::shared_ptr<PlatformBundle> minimalPlatform(Runtime runtime);

}  // namespace brevanto
