/*
 * Builds the system side of a simulated Mac: installs three system apps in the world's catalog and
 * registers four command-line tools with the launcher. A tool receives its argv with the program
 * name at index 0, checks its exact shape, then changes the shared world and returns an exit
 * status with error text. The dark-mode scripts are registered separately with the script host and
 * change the same world. Tools hold the world weakly, so they do not keep it alive and fail with
 * status 1 once it is gone.
 */
#include "platform/sim/SimulatedSwitchWorld.h"

#include "platform/NotificationCenter.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedPower.h"
#include "platform/sim/SimulatedPreferences.h"
#include "platform/sim/SimulatedScriptHost.h"

namespace brevanto {

namespace {

ToolResult failed(int code, std::string error) { return {ExitStatus{code, false}, {}, std::move(error)}; }
ToolResult succeeded() { return {}; }

// Accepts just these spellings, so a mixed form such as "Yes" gives nullopt, which the defaults
// tool reports as a parse failure instead of storing a value.
std::optional<bool> boolArgument(const std::string& text) {
    if (text == "true" || text == "yes" || text == "YES" || text == "TRUE" || text == "1") return true;
    if (text == "false" || text == "no" || text == "NO" || text == "FALSE" || text == "0") return false;
    return std::nullopt;
}

// Builds the script body for one appearance; dark is captured by value because the script runs
// long after this function returns.
ScriptsState::Script darkModeScript(bool dark) {
    return [dark](SimulatedDesktop& world) {
        // Consent is checked before anything changes, so a refused script neither starts System
        // Events nor touches the appearance.
        if (SimulatedAutomation::consent(world, simapps::systemEvents) != AutomationPermission::allowed) {
            ScriptOutcome refused;
            refused.error = ScriptOutcome::Error{AutomationPermission::denied,
                                                 "Not authorized to send Apple events to System Events."};
            return refused;
        }
        // Scripting an app starts it.
        SimulatedAppCatalog::launch(world, simapps::systemEventsPath, false);
        SimulatedPreferences::setDark(world, dark);
        return ScriptOutcome{};
    };
}

}  // namespace

void installSwitchWorld(const SimulatedDesktopPtr& world, SimulatedLauncher& launcher) {
    SimulatedAppCatalog catalog(world);
    catalog.install(simapps::systemEvents, "System Events", simapps::systemEventsPath);
    catalog.install(simapps::screenSaverEngine, "ScreenSaverEngine", simapps::screenSaverEnginePath);
    catalog.install(simapps::finder, "Finder", simapps::finderPath);
    // Starting the screen saver engine posts the notification that listeners take as the saver
    // having begun, so launching it by path or by bundle id has the same visible effect.
    catalog.onLaunch(simapps::screenSaverEngine,
                     [](SimulatedDesktop& w) { w.notifications()->post("com.apple.screensaver.didstart"); });

    std::weak_ptr<SimulatedDesktop> weak = world;

    // defaults write <domain> <key> -bool <value>
    launcher.addTool("/usr/bin/defaults", [weak](const std::vector<std::string>& argv) {
        auto w = weak.lock();
        if (!w) return failed(1, "gone");
        // Six arguments counting the program name: "defaults write com.apple.finder SomeKey -bool
        // false" puts the domain at 2, the key at 3 and the value at 5. Other types and
        // subcommands are refused.
        if (argv.size() != 6 || argv[1] != "write" || argv[4] != "-bool") return failed(1, "Command line interface to a user's defaults.");
        const auto value = boolArgument(argv[5]);
        if (!value) return failed(1, "Could not parse: " + argv[5]);
        const std::optional<PreferenceValue> stored(std::in_place, *value);
        // The key goes first here and the domain second, the reverse of their order on the command
        // line.
        SimulatedPreferences(w).setAppValue(argv[3], argv[2], stored);
        return succeeded();
    });

    // killall <name>: Finder comes back by itself, as the system relaunches it.
    launcher.addTool("/usr/bin/killall", [weak](const std::vector<std::string>& argv) {
        auto w = weak.lock();
        if (!w || argv.size() != 2) return failed(1, "usage: killall name");
        SimulatedApps apps(w);
        bool killedFinder = false;
        int killed = 0;
        // Matches on the exact app name and quits each match, so several running copies are ended
        // by one call.
        for (const auto& app : apps.runningApplications()) {
            if (app.name != argv[1]) continue;
            // Finder is recognised by bundle id, not by name, so another app that shares its name
            // is not relaunched.
            if (app.bundleID == std::string(simapps::finder)) killedFinder = true;
            apps.quit(app.pid);
            ++killed;
        }
        if (killed == 0) return failed(1, "No matching processes belonging to you were found");
        if (killedFinder) {
            // The relaunch is scheduled, not immediate, which leaves half a second in which Finder
            // is absent, and killall itself returns success before Finder is back.
            w->later(milliseconds(500), [](SimulatedDesktop& world) {
                SimulatedAppCatalog::launch(world, simapps::finderPath, false);
            });
        }
        return succeeded();
    });

    launcher.addTool("/usr/bin/pmset", [weak](const std::vector<std::string>& argv) {
        auto w = weak.lock();
        if (!w || argv.size() != 2) return failed(1, "Usage: pmset <options>");
        if (argv[1] == "displaysleepnow") {
            SimulatedPower::setDisplayAsleep(*w, true);
            return succeeded();
        }
        if (argv[1] == "sleepnow") {
            SimulatedPower::sleepNow(*w);
            return succeeded();
        }
        return failed(1, "Unrecognized action");
    });

    // open -g <app>: starts the app without bringing it to the front; open -g -b <id> does so
    // by the app's bundle id.
    launcher.addTool("/usr/bin/open", [weak](const std::vector<std::string>& argv) {
        auto w = weak.lock();
        // The four-argument form is tried first; whatever fails this test falls through to the
        // path form below, which demands exactly three arguments.
        if (w && argv.size() == 4 && argv[1] == "-g" && argv[2] == "-b") {
            const auto path = SimulatedAppCatalog(w).applicationPath(argv[3]);
            // An unknown id and a path that fails to launch give the same error.
            if (!path || !SimulatedAppCatalog::launch(*w, *path, false)) {
                return failed(1, "Unable to find application with bundle identifier " + argv[3]);
            }
            return succeeded();
        }
        if (!w || argv.size() != 3 || argv[1] != "-g") return failed(1, "Usage: open [-g] <file>");
        if (!SimulatedAppCatalog::launch(*w, argv[2], false)) return failed(1, "The file " + argv[2] + " does not exist.");
        return succeeded();
    });
}

// Each text is registered with its own script body, so the sender's text selects the appearance:
// darkText sets dark, lightText sets light.
void teachDarkMode(const SimulatedDesktopPtr& world, const std::string& darkText, const std::string& lightText) {
    SimulatedScriptHost scripts(world);
    scripts.add(darkText, darkModeScript(true));
    scripts.add(lightText, darkModeScript(false));
}

}  // namespace brevanto
