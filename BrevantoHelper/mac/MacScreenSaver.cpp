/*
 * Drives the screen saver as an ordinary application and keeps its idle time in a per-host
 * preference. MacSwitches calls it to start, end, enable or disable the saver.
 */
#include "mac/MacScreenSaver.h"

#include "mac/MacSwitches.h"
#include "platform/AppCatalog.h"
#include "platform/Preferences.h"
#include "platform/RunningApps.h"

namespace brevanto::mac {

namespace {

constexpr const char* kIdleTime = "idleTime";

}  // namespace

bool MacScreenSaver::running() { return !platform_->apps->applications(engine).empty(); }

void MacScreenSaver::start(Started done) {
    const auto path = platform_->appCatalog->applicationPath(engine);
    if (!path) {
        // Posted instead of called, so on this path the completion never runs inside start().
        platform_->runtime.mainLoop->post([done = std::move(done)] { done({ScreenSaverStart::Kind::notInstalled, {}}); });
        return;
    }
    platform_->appCatalog->openApplication(*path, [done = std::move(done)](std::optional<std::string> error) {
        if (error) {
            done({ScreenSaverStart::Kind::failed, *error});
        } else {
            done({});
        }
    });
}

void MacScreenSaver::end() {
    // With no engine running the loop does nothing, so ending twice is harmless.
    for (const auto& app : platform_->apps->applications(engine)) platform_->apps->terminate(app.pid);
}

std::optional<std::int64_t> MacScreenSaver::idleTime() {
    return idleSeconds(platform_->preferences->hostValue(kIdleTime, domain));
}

bool MacScreenSaver::setIdleTime(std::int64_t seconds) {
    // The value is set before the domain is synchronized, and only the synchronization's result
    // reaches the caller.
    platform_->preferences->setHostValue(kIdleTime, domain, PreferenceValue(seconds));
    return platform_->preferences->synchronizeHost(domain);
}

}  // namespace brevanto::mac
