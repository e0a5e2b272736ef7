#pragma once

// The simulated Music and Spotify on virtual time, taught the golden script texts, with the
// player scripts actor over them and the log collected.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GoldenPlayerScripts.h"
#include "audio/PlayerScripts.h"
#include "core/log/Log.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedPlayers.h"
#include "platform/sim/SimulatedScriptHost.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

struct PlayerFixture {
    ManualLoopPtr loop = ManualLoop::create();
    SimulatedDesktopPtr world = SimulatedDesktop::create(Runtime::manual(loop));
    std::shared_ptr<PlatformBundle> platform = simulatedPlatform(world);
    SimulatedPlayers players{world};
    SimulatedScriptHost host{world};
    SimulatedAutomation automation{world};
    std::shared_ptr<audio::PlayerScripts> scripts;
    std::shared_ptr<std::vector<std::string>> logged = std::make_shared<std::vector<std::string>>();

    // With the players named installed (both by default), none running.
    explicit PlayerFixture(const std::vector<std::string>& installed = {simplayers::music, simplayers::spotify}) {
        for (const auto& id : installed) players.install(id);
        players.teach(goldenPlayerScripts());
        scripts = audio::PlayerScripts::make(platform);
        auto lines = logged;
        setLogSink([lines](std::string_view line) { lines->emplace_back(line); });
    }
    ~PlayerFixture() { setLogSink(nullptr); }
    PlayerFixture(const PlayerFixture&) = delete;
    PlayerFixture& operator=(const PlayerFixture&) = delete;

    // Runs `body` on the actor's queue and waits for its result on virtual time, in steps of
    // `step`; fails the test (and gives none) when it has not come after `limit`.
    template <class R>
    std::optional<R> onQueue(std::function<R(audio::PlayerScripts&)> body, Duration limit = std::chrono::seconds(60),
                             Duration step = milliseconds(10)) {
        auto result = std::make_shared<std::optional<R>>();
        scripts->hop<R>(std::move(body), [result](R value) { *result = std::move(value); });
        waitFor([&] { return result->has_value(); }, limit, step);
        return *result;
    }

    // Drives the loop until `done` or `limit` of virtual time has passed; true when done.
    bool waitFor(const std::function<bool()>& done, Duration limit = std::chrono::seconds(60),
                 Duration step = milliseconds(10)) {
        loop->runUntilIdle();
        for (Duration waited{}; !done() && waited < limit; waited += step) loop->advanceBy(step);
        return done();
    }

    // A playing track on the player, which runs and allows Automation.
    void playing(const std::string& bundleID, const std::string& title = "Song") {
        players.launch(bundleID);
        automation.setConsent(bundleID, AutomationPermission::allowed);
        players.change(bundleID, [&](SimulatedPlayer& p) {
            p.queue = {SimulatedTrack{title, "Artist", "Album", 200, "00000000000000A1", std::nullopt, {}, {}}};
            p.current = 0;
            p.state = "playing";
        });
        loop->runUntilIdle();
    }

    std::size_t logCount(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : *logged) n += l == line ? 1 : 0;
        return n;
    }
};

}  // namespace brevanto::testing
