#include "core/app/HelperApp.h"

#include <cstdlib>
#include <memory>
#include <variant>

#include <cstring>

#include "core/app/PlayerScriptBook.h"
#include "core/app/ControllerWiring.h"
#include "core/app/HelperDelegate.h"
#include "core/app/LocalApproval.h"
#include "core/app/LocalChannel.h"
#include "core/log/Log.h"
#include "core/server/BrevantoServerAdapter.h"
#include "support/Paths.h"
#include "core/settings/UserDefaultsFile.h"
#include "mac/ScriptAppearance.h"
#include "link/LogSafe.h"
#include "link/NetworkMainLoop.h"
#include "platform/linux/DesktopWorkspace.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/LogindSleepSource.h"
#include "platform/sim/SimulatedDemo.h"
#include "platform/sim/SimulatedMusicAirPlay.h"
#include "platform/linux/X11Windows.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedSwitchWorld.h"
#include "runtime/BackgroundPool.h"
#include "runtime/CurrentExecutor.h"
#include "runtime/SerialQueue.h"

namespace brevanto {

HelperEnvironment HelperApp::environment(const MainLoopPtr& loop) {
    const Paths& paths = Paths::current();
    HelperEnvironment environment;
    environment.mainLoop = loop;
    // The process's thread pools, each held by what runs on it and so ended only after the
    // last of those; none starts a thread before its first job.
    environment.backgroundPool = std::make_shared<ThreadPool>(2, "brevanto.detached");
    environment.scanPool = std::make_shared<ThreadPool>(1, "brevanto.bluetooth");
    auto platformTasks = std::make_shared<ThreadPool>(4, "brevanto.tasks");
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
    environment.workspace = std::make_shared<DesktopWorkspace>(std::make_shared<ThreadPool>(1, "brevanto.wspace"));
    environment.makeServer = BrevantoServerAdapter::factory(std::make_shared<ThreadPool>(4, "brevanto.server.tasks"));
    environment.platform = platform(loop, defaults, platformTasks);
    // The process ends without destructors: give back the desktop's accessibility switch if
    // the helper turned it on to read a call.
    addExitFlush([accessibility = environment.platform->accessibility](Duration) {
        if (accessibility) accessibility->assist(false);
        return true;
    });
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

namespace {

// The desktop portal's grant, kept in the user defaults.
PortalConsentStore portalConsent(const std::shared_ptr<UserDefaults>& defaults) {
    if (!defaults) return {};
    PortalConsentStore store;
    store.loadToken = [defaults] { return defaults->string(DefaultsKey::remoteDesktopRestoreToken); };
    store.saveToken = [defaults](const std::string& token) {
        (void)defaults->set(DefaultsKey::remoteDesktopRestoreToken, token);
    };
    store.refused = [defaults] { return defaults->boolean(DefaultsKey::remoteDesktopRefused).value_or(false); };
    store.setRefused = [defaults](bool refused) { (void)defaults->set(DefaultsKey::remoteDesktopRefused, refused); };
    return store;
}

}  // namespace

std::shared_ptr<PlatformBundle> HelperApp::platform(const MainLoopPtr& loop,
                                                    const std::shared_ptr<UserDefaults>& defaults,
                                                    std::shared_ptr<BackgroundPool> pool) {
    Runtime runtime = Runtime::real(loop, std::move(pool));
    if (!simulatedDesktopWanted()) {
        // The X server ending under the window forms: started again, as at a start without it.
        X11Windows::onDisplayLost(
            [](const std::string& display) { displayWentAway("X connection to " + display + " broken"); });
        return linuxPlatform(std::move(runtime), portalConsent(defaults));
    }
    auto world = SimulatedDesktop::create(std::move(runtime));
    seedDemoWorld(world);
    // The players understand every script the helper sends them: their own and Music's AirPlay.
    PlayerScriptBook book = audio::helperPlayerScriptBook();
    book.merge(audio::musicAirPlayBook());
    SimulatedPlayers(world).teach(book);
    teachDarkMode(world, mac::ScriptAppearance::darkModeScript(true), mac::ScriptAppearance::darkModeScript(false));
    DemoLife life;
    life.appsRoot = Paths::current().dataHome() / "Brevanto" / "demo-desktop";
    if (const char* call = std::getenv("BREVANTO_DEMO_CALL")) life.call = call;
    bringDemoToLife(world, life);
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

std::shared_ptr<void> HelperApp::openLocalChannel(const std::shared_ptr<HelperModel>& model, bool hasPanel) {
    auto path = LocalChannel::socketPath();
    if (auto* why = std::get_if<std::string>(&path)) {
        log("[local] no pairing approval from the command line: " + *why);
        return nullptr;
    }
    struct Door {
        std::shared_ptr<LocalChannel> channel;
        std::shared_ptr<LocalApproval> approval;
    };
    auto door = std::make_shared<Door>();
    std::weak_ptr<Door> weak = door;
    auto openPanel = [model, hasPanel] {
        if (hasPanel) model->wantsPanel.set(true);
        return hasPanel;
    };
    door->approval = LocalApproval::create(
        model,
        [weak](LocalChannel::Client client, const std::string& line) {
            if (auto held = weak.lock(); held && held->channel) held->channel->send(client, line);
        },
        openPanel);
    LocalChannel::Handlers handlers;
    handlers.onLine = [weak](LocalChannel::Client client, std::string line) {
        if (auto held = weak.lock()) held->approval->received(client, line);
    };
    handlers.onClosed = [weak](LocalChannel::Client client) {
        if (auto held = weak.lock()) held->approval->closed(client);
    };
    auto opened = LocalChannel::open(std::get<std::filesystem::path>(path), model->mainLoop(), std::move(handlers));
    if (auto* why = std::get_if<std::string>(&opened)) {
        log("[local] no pairing approval from the command line: " + logSafe(*why));
        return nullptr;
    }
    door->channel = std::get<std::shared_ptr<LocalChannel>>(opened);
    log("[local] pairing approval and the panel for this user at " + logSafe(std::get<std::filesystem::path>(path).string()));
    return door;
}

void HelperApp::runHeadless() {
    // Never destroyed: the process ends through exitProcess with everything in place.
    // The main loop shares the network thread, so a request and its reply cross no thread.
    auto loop = NetworkMainLoop::create("main");
    std::shared_ptr<HelperDelegate> delegate;
    {
        CurrentExecutorScope onMain(loop.get());
        HelperDelegate::Hooks hooks;
        hooks.openLocalChannel = &HelperApp::openLocalChannel;
        delegate = HelperDelegate::create([&] { return std::make_shared<HelperModel>(environment(loop)); },
                                          std::move(hooks));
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
