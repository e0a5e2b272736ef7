#include "core/app/HelperApp.h"

#include <cstdlib>
#include <memory>

#include <cstring>

#include "audio/PlayerScriptBook.h"
#include "core/app/ControllerWiring.h"
#include "core/app/HelperDelegate.h"
#include "core/server/BrevantoServerAdapter.h"
#include "core/settings/Paths.h"
#include "core/settings/UserDefaultsFile.h"
#include "link/NetworkMainLoop.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/LogindSleepSource.h"
#include "platform/linux/X11Windows.h"
#include "platform/sim/SimulatedPlatform.h"
#include "runtime/CurrentExecutor.h"
#include "runtime/SerialQueue.h"

namespace brevanto {

HelperEnvironment HelperApp::environment(const MainLoopPtr& loop) {
    const Paths& paths = Paths::current();
    HelperEnvironment environment;
    environment.mainLoop = loop;
    // Settings reach the disk on a thread of their own, in order; the exit waits for them.
    auto defaults = std::make_shared<UserDefaultsFile>(paths.defaultsFile(), SerialQueue::create("brevanto.defaults"));
    addExitFlush([defaults](Duration timeout) { return defaults->flush(timeout); });
    environment.defaults = defaults;
    // Secret Service calls never run on the main loop: a prompt or a hanging daemon holds
    // only this queue.
    environment.keychainQueue = SerialQueue::create("brevanto.keychain");
    LinuxSystemInfo::Files files;
    files.autostartEntry = paths.autostartFile();
    environment.system = std::make_shared<LinuxSystemInfo>(files);
    environment.sleepSource = std::make_shared<LogindSleepSource>();
    environment.makeServer = BrevantoServerAdapter::factory();
    environment.platform = platform(loop);
    environment.controllers = wireControllers(environment.platform, defaults);
    return environment;
}

namespace {

constexpr const char* kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

}  // namespace

bool HelperApp::simulatedDesktopWanted() {
    const char* value = std::getenv("BREVANTO_SIMULATED_DESKTOP");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::shared_ptr<PlatformBundle> HelperApp::platform(const MainLoopPtr& loop) {
    Runtime runtime = Runtime::real(loop);
    if (!simulatedDesktopWanted()) {
        // The X server ending under the window forms: started again, as at a start without it.
        X11Windows::onDisplayLost(
            [](const std::string& display) { displayWentAway("X connection to " + display + " broken"); });
        return linuxPlatform(std::move(runtime));
    }
    auto world = SimulatedDesktop::create(std::move(runtime));
    seedDemoWorld(world);
    SimulatedPlayers(world).teach(audio::helperPlayerScriptBook());
    return simulatedPlatform(world);
}

bool HelperApp::hasDisplay() {
    for (const char* name : kDisplayVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

std::string HelperApp::displayNames() {
    std::string names;
    for (const char* name : kDisplayVariables) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        if (!names.empty()) names += ", ";
        names += std::string(name) + "=" + logSafe(value);
    }
    return names;
}

void HelperApp::runHeadless() {
    // Never destroyed: the process ends through exitProcess with everything in place.
    // The main loop shares the network thread, so a request and its reply cross no thread.
    auto loop = NetworkMainLoop::create("main");
    std::shared_ptr<HelperDelegate> delegate;
    {
        CurrentExecutorScope onMain(loop.get());
        delegate = HelperDelegate::create([&] { return std::make_shared<HelperModel>(environment(loop)); }, {});
    }
    loop->post([delegate] { delegate->applicationDidFinishLaunching(); });
    loop->run();

    // The loop returned: a normal quit.
    {
        CurrentExecutorScope onMain(loop.get());
        delegate->applicationWillTerminate();
    }
    exitProcess(0);
}

}  // namespace brevanto
