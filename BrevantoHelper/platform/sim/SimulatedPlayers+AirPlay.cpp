// Music's AirPlay devices as the simulated Music answers for them: the route and the device
// list, choosing devices and their volumes, Music's volume and mute, and what a restart does:
// the quit ends Music's process after a while, and a Music started again has a new pid and
// reaches its speakers only after a moment (or, for a speaker that is gone, not at all).
#include <algorithm>
#include <cstdlib>

#include "platform/AutomationPermission.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedMusicAirPlay.h"
#include "platform/sim/SimulatedPlayers.h"

namespace brevanto {

namespace {

using Captures = std::vector<std::string>;
using List = ScriptValue::List;

ScriptErrorInfo noSuchDevice(const std::string& name) {
    return ScriptErrorInfo::make(-1728, "Can't get AirPlay device \"" + name + "\".");
}

std::int32_t musicPid(SimulatedDesktop& world) {
    const auto running = SimulatedApps(world.shared_from_this()).applications(simplayers::music);
    return running.empty() ? 0 : running.front().pid;
}

// Music as a script reaches it: started when it does not run, then asked for consent.
std::optional<ScriptErrorInfo> reachMusic(SimulatedDesktop& world) {
    if (musicPid(world) == 0) SimulatedAppCatalog::launch(world, simplayers::musicPath, false);
    const auto status = SimulatedAutomation(world.shared_from_this()).determine(simplayers::music, "****", "****", true);
    if (status != AutomationPermission::allowed) {
        return ScriptErrorInfo::make(AutomationPermission::denied, "Not authorized to send Apple events to Music.");
    }
    return std::nullopt;
}

// A Music with another pid than the one the devices last saw has started again: it lost its
// route to the Mac alone, and each speaker comes back after the relaunch delay, if at all.
void followRelaunch(MusicAirPlayState& state, std::int32_t pid, TimePoint now) {
    if (pid == 0 || pid == state.pid) return;
    const bool relaunched = state.pid != 0;
    state.pid = pid;
    if (!relaunched) return;
    for (auto& device : state.devices) {
        device.selected = device.kind == "computer";
        if (device.kind == "computer") continue;
        device.available = false;
        device.availableAt = device.comesBack ? std::optional<TimePoint>(now + state.reachAfterLaunch) : std::nullopt;
    }
}

void settleAvailability(MusicAirPlayState& state, TimePoint now) {
    for (auto& device : state.devices) {
        if (device.availableAt && *device.availableAt <= now) {
            device.available = true;
            device.availableAt.reset();
        }
    }
}

// Runs `body` on Music's AirPlay state and its player state, with the lock held, once Music
// is reached.
template <class Body>
ScriptRun withAirPlay(SimulatedDesktop& world, Body body) {
    if (auto refused = reachMusic(world)) return *refused;
    const std::int32_t pid = musicPid(world);
    auto held = world.lock();
    auto& state = world.part<MusicAirPlayState>(held);
    auto& players = world.part<PlayersState>(held).players;
    auto player = players.find(simplayers::music);
    if (player == players.end()) return ScriptErrorInfo::make(-1728, "Can't get application.");
    followRelaunch(state, pid, world.now());
    settleAvailability(state, world.now());
    return body(state, player->second, world.now());
}

SimulatedAirPlayDevice* device(MusicAirPlayState& state, const std::string& name) {
    auto it = std::find_if(state.devices.begin(), state.devices.end(), [&](const auto& d) { return d.name == name; });
    return it == state.devices.end() ? nullptr : &*it;
}

SimulatedAirPlayDevice* computer(MusicAirPlayState& state) {
    auto it = std::find_if(state.devices.begin(), state.devices.end(), [](const auto& d) { return d.kind == "computer"; });
    return it == state.devices.end() ? nullptr : &*it;
}

// The string literals of a list such as `AirPlay device "A", AirPlay device "B\"s"`, unescaped.
std::vector<std::string> literals(const std::string& text) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while ((at = text.find('"', at)) != std::string::npos) {
        std::string value;
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            value += text[at];
        }
        found.push_back(std::move(value));
        ++at;
    }
    return found;
}

ScriptValue nothing() { return ScriptValue(); }

ScriptRun route(const std::vector<std::string>& names, bool keepMac, MusicAirPlayState& state) {
    for (const auto& name : names) {
        if (!device(state, name)) return noSuchDevice(name);
    }
    for (auto& d : state.devices) {
        d.selected = std::find(names.begin(), names.end(), d.name) != names.end() || (keepMac && d.kind == "computer");
    }
    if (keepMac) {
        if (auto* mac = computer(state)) mac->volume = 1;
    }
    return nothing();
}

PlayerBehaviour airPlay(std::function<ScriptRun(MusicAirPlayState&, SimulatedPlayer&, TimePoint, const Captures&)> body) {
    return [body = std::move(body)](SimulatedDesktop& world, const Captures& captures) {
        return withAirPlay(world, [&](MusicAirPlayState& state, SimulatedPlayer& player, TimePoint now) {
            return body(state, player, now, captures);
        });
    };
}

// The Music player's state is told apart from its AirPlay state: these change what it plays.
void play(SimulatedPlayer& player, TimePoint now) {
    player.position = player.positionNow(now);
    player.positionAt = now;
    if (player.track()) player.state = "playing";
}

}  // namespace

std::map<std::string, PlayerBehaviour> musicAirPlayBehaviours() {
    std::map<std::string, PlayerBehaviour> all;

    all["music.airplay.macOnly"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures&) {
        for (auto& d : state.devices) d.selected = d.kind == "computer";
        if (auto* mac = computer(state); mac && mac->volume < 2) mac->volume = 100;
        return ScriptRun(nothing());
    });

    all["music.airplay.route"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer& player, TimePoint, const Captures&) -> ScriptRun {
        List names;
        for (const auto& d : state.devices) {
            if (d.selected && d.kind != "computer") names.push_back(ScriptValue::text(d.name));
        }
        auto* mac = computer(state);
        if (!mac) return ScriptErrorInfo::make(-1728, "Can't get AirPlay device 1 whose kind = computer.");
        bool raised = false;
        if (names.empty() && mac->selected && mac->volume < 2) {
            mac->volume = 100;
            raised = true;
        }
        return ScriptValue::list({ScriptValue::integer(player.soundVolume.value_or(0)), ScriptValue::boolean(state.mute),
                                  ScriptValue::list(std::move(names)),
                                  ScriptValue::boolean(mac->selected && mac->volume < 2), ScriptValue::boolean(raised)});
    });

    all["music.airplay.speakers"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures&) -> ScriptRun {
        List rows;
        for (const auto& d : state.devices) {
            if (d.kind == "computer" || d.kind == "Bluetooth device") continue;
            rows.push_back(ScriptValue::list({ScriptValue::text(d.name), ScriptValue::text(d.kind),
                                              ScriptValue::boolean(d.selected), ScriptValue::integer(d.volume),
                                              ScriptValue::boolean(d.available)}));
        }
        return ScriptValue::list(std::move(rows));
    });

    all["music.airplay.setSpeakers"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures& c) {
        return route(literals(c.at(0)), false, state);
    });
    all["music.airplay.setSpeakersKeepMac"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures& c) {
        return route(literals(c.at(0)), true, state);
    });

    all["music.airplay.select"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures& c) -> ScriptRun {
        const std::string name = literals(c.at(0)).at(0);
        auto* d = device(state, name);
        if (!d) return noSuchDevice(name);
        d->selected = c.back() == "true";
        return nothing();
    });

    all["music.airplay.speakerVolume"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures& c) -> ScriptRun {
        const std::string name = literals(c.at(0)).at(0);
        auto* d = device(state, name);
        if (!d) return noSuchDevice(name);
        d->volume = std::clamp(std::atoi(c.back().c_str()), 0, 100);
        return nothing();
    });

    all["music.airplay.volume"] = airPlay([](MusicAirPlayState&, SimulatedPlayer& player, TimePoint, const Captures& c) {
        player.soundVolume = std::clamp(std::atoi(c.at(0).c_str()), 0, 100);
        return ScriptRun(nothing());
    });
    all["music.airplay.mute.true"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures&) {
        state.mute = true;
        return ScriptRun(nothing());
    });
    all["music.airplay.mute.false"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures&) {
        state.mute = false;
        return ScriptRun(nothing());
    });

    all["music.airplay.restartState"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer& player, TimePoint now, const Captures&) -> ScriptRun {
        const SimulatedTrack* track = player.track();
        return ScriptValue::list({ScriptValue::text(track ? track->id : ""), ScriptValue::text(state.playlistID),
                                  ScriptValue::real(track ? player.positionNow(now) : 0.0),
                                  ScriptValue::text(player.state)});
    });

    // Quitting does not start Music. Its process ends after the quit time, unless it hangs.
    all["music.airplay.quit"] = [](SimulatedDesktop& world, const Captures&) -> ScriptRun {
        Duration after{};
        {
            auto held = world.lock();
            const auto& state = world.part<MusicAirPlayState>(held);
            if (state.quitHangs) return nothing();
            after = state.quitTime;
        }
        if (musicPid(world) == 0) return nothing();
        world.later(after, [](SimulatedDesktop& w) {
            {
                auto held = w.lock();
                auto& players = w.part<PlayersState>(held).players;
                if (auto player = players.find(simplayers::music); player != players.end()) {
                    player->second.position = player->second.positionNow(w.now());
                    player->second.positionAt = w.now();
                    player->second.state = "stopped";
                }
            }
            SimulatedPlayers(w.shared_from_this()).quit(simplayers::music);
        });
        return nothing();
    };

    all["music.airplay.available"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures&) -> ScriptRun {
        List names;
        for (const auto& d : state.devices) {
            if (d.available) names.push_back(ScriptValue::text(d.name));
        }
        return ScriptValue::list(std::move(names));
    });

    all["music.airplay.macAtOne"] = airPlay([](MusicAirPlayState& state, SimulatedPlayer&, TimePoint, const Captures&) -> ScriptRun {
        auto* mac = computer(state);
        if (!mac) return ScriptErrorInfo::make(-1728, "Can't get AirPlay device 1 whose kind = computer.");
        mac->volume = 1;
        return nothing();
    });

    all["music.airplay.playerState"] = airPlay([](MusicAirPlayState&, SimulatedPlayer& player, TimePoint, const Captures&) -> ScriptRun {
        return ScriptValue::text(player.state);
    });

    // The resume: the track by its id in the playlist or the library, else whatever Music has;
    // then the position. Its two half-second delays take their time.
    const auto resume = [](SimulatedDesktop& world, const std::string& trackID, const std::string& seconds) -> ScriptRun {
        world.runtime().sleeper->sleep(milliseconds(1000));
        return withAirPlay(world, [&](MusicAirPlayState& state, SimulatedPlayer& player, TimePoint now) -> ScriptRun {
            if (state.resumeRefused) return nothing();
            if (!trackID.empty()) {
                for (std::size_t i = 0; i < player.queue.size(); ++i) {
                    if (player.queue[i].id == trackID) player.current = i;
                }
            }
            play(player, now);
            if (const auto* track = player.track()) {
                player.position = std::clamp(std::strtod(seconds.c_str(), nullptr), 0.0, track->duration);
                player.positionAt = now;
            }
            return nothing();
        });
    };
    all["music.airplay.resume"] = [resume](SimulatedDesktop& world, const Captures& c) {
        // Groups: the playlist's literal and its inner group, then the track's, then the position.
        const auto track = literals(c.at(2));
        return resume(world, track.empty() ? "" : track.front(), c.back());
    };
    all["music.airplay.resumePlain"] = [resume](SimulatedDesktop& world, const Captures& c) {
        return resume(world, "", c.back());
    };

    return all;
}

}  // namespace brevanto
