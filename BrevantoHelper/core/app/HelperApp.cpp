#include "core/app/HelperApp.h"

#include <cstdlib>
#include <memory>

#include "core/server/BrevantoServerAdapter.h"
#include "core/app/HelperDelegate.h"
#include "core/settings/Paths.h"
#include "core/settings/UserDefaultsFile.h"
#include "platform/LinuxSystemInfo.h"
#include "platform/LogindSleepSource.h"
#include "runtime/CurrentExecutor.h"
#include "runtime/SerialQueue.h"

namespace brevanto {

HelperEnvironment HelperApp::environment(const MainLoopPtr& loop) {
    const Paths& paths = Paths::current();
    HelperEnvironment environment;
    environment.mainLoop = loop;
    environment.defaults = std::make_shared<UserDefaultsFile>(paths.defaultsFile());
    LinuxSystemInfo::Files files;
    files.autostartEntry = paths.autostartFile();
    environment.system = std::make_shared<LinuxSystemInfo>(files);
    environment.sleepSource = std::make_shared<LogindSleepSource>();
    environment.makeServer = BrevantoServerAdapter::factory();
    return environment;
}

bool HelperApp::hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

void HelperApp::runHeadless() {
    // Never destroyed: the process ends through exitProcess with everything in place.
    auto loop = ThreadLoop::create("main");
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
