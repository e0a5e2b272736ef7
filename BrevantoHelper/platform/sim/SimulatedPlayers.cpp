#include "platform/sim/SimulatedPlayers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/AutomationPermission.h"
#include "platform/NotificationCenter.h"
#include "platform/RgbaImage.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedAutomation.h"

namespace brevanto {

namespace {

using Captures = std::vector<std::string>;
using List = ScriptValue::List;

std::string appName(const std::string& bundleID) { return bundleID == simplayers::music ? "Music" : "Spotify"; }
std::string appPath(const std::string& bundleID) {
    return bundleID == simplayers::music ? simplayers::musicPath : simplayers::spotifyPath;
}

ScriptErrorInfo noSuchObject(const std::string& what) { return ScriptErrorInfo::make(-1728, "Can't get " + what + "."); }

// The player as a script reaches it: started when it does not run (a script to an app starts
// it), then asked for consent as the system does.
std::optional<ScriptErrorInfo> reach(SimulatedDesktop& world, const std::string& bundleID) {
    SimulatedDesktopPtr shared = world.shared_from_this();
    if (SimulatedApps(shared).applications(bundleID).empty()) SimulatedAppCatalog::launch(world, appPath(bundleID), false);
    const auto status = SimulatedAutomation(shared).determine(bundleID, "****", "****", true);
    if (status != AutomationPermission::allowed) {
        return ScriptErrorInfo::make(AutomationPermission::denied,
                                     "Not authorized to send Apple events to " + appName(bundleID) + ".");
    }
    return std::nullopt;
}

// Runs `body` on the player's state under the lock, after reaching it and taking its time.
// `changed` posts the playback note afterwards.
template <class Body>
ScriptRun withPlayer(SimulatedDesktop& world, const std::string& bundleID, Body body, bool changes = false) {
    if (auto refused = reach(world, bundleID)) return *refused;
    Duration time = Duration::zero();
    bool answers = true;
    {
        auto held = world.lock();
        auto& players = world.part<PlayersState>(held).players;
        if (auto found = players.find(bundleID); found != players.end()) {
            time = found->second.scriptTime;
            answers = found->second.answers;
        }
    }
    if (time > Duration::zero()) world.runtime().sleeper->sleep(time);
    if (!answers) return ScriptErrorInfo::make(-1712, "AppleEvent timed out.");
    ScriptRun result;
    {
        auto held = world.lock();
        auto& players = world.part<PlayersState>(held).players;
        auto found = players.find(bundleID);
        if (found == players.end()) return noSuchObject("application");
        result = body(found->second, world.now());
    }
    if (changes && std::holds_alternative<ScriptValue>(result)) SimulatedPlayers::postPlaybackNote(world, bundleID);
    return result;
}

bool isSpotify(const std::string& bundleID) { return bundleID == simplayers::spotify; }

const SimulatedTrack* libraryHit(const SimulatedPlayer& player, const SimulatedTrack& track) {
    for (const auto& entry : player.library) {
        if (entry.name == track.name && entry.artist == track.artist && entry.album == track.album) return &entry;
    }
    return nullptr;
}

// The read reply: the state alone when stopped, else the full list of the script's layout.
ScriptRun readReply(const SimulatedPlayer& player, TimePoint now, bool records) {
    if (player.state == "stopped" || !player.track()) return ScriptValue::list({ScriptValue::text("stopped")});
    const SimulatedTrack& track = *player.track();
    List items{ScriptValue::text(player.state), ScriptValue::text(track.name), ScriptValue::text(track.artist),
               ScriptValue::text(track.album)};
    if (isSpotify(player.bundleID)) {
        items.push_back(ScriptValue::real(track.duration));
        items.push_back(ScriptValue::real(player.positionNow(now)));
        items.push_back(ScriptValue::boolean(player.shuffle));
        items.push_back(ScriptValue::boolean(player.repeat != "off"));
        items.push_back(ScriptValue::text(track.id));
        items.push_back(ScriptValue::integer(player.soundVolume.value_or(-1)));
        return ScriptValue::list(std::move(items));
    }
    items.push_back(ScriptValue::real(track.duration));
    items.push_back(ScriptValue::real(player.positionNow(now)));
    items.push_back(ScriptValue::boolean(player.shuffle));
    items.push_back(ScriptValue::text(player.repeat));
    items.push_back(ScriptValue::text(track.id));
    if (records) {
        if (!player.soundVolume) return noSuchObject("sound volume");
        std::optional<bool> favorite = track.favorited;
        if (const auto* hit = libraryHit(player, track)) favorite = hit->favorited;
        items.push_back(ScriptValue::text(favorite ? (*favorite ? "true" : "false") : ""));
        items.push_back(ScriptValue::integer(*player.soundVolume));
    }
    return ScriptValue::list(std::move(items));
}

void settle(SimulatedPlayer& player, TimePoint now) {
    player.position = player.positionNow(now);
    player.positionAt = now;
}

void moveTo(SimulatedPlayer& player, std::size_t index, TimePoint now) {
    player.current = index;
    player.position = 0;
    player.positionAt = now;
}

ScriptValue done() { return ScriptValue(); }

PlayerBehaviour read(std::string bundleID, bool records) {
    return [bundleID, records](SimulatedDesktop& world, const Captures&) {
        return withPlayer(world, bundleID, [records](SimulatedPlayer& p, TimePoint now) { return readReply(p, now, records); });
    };
}

template <class Edit>
PlayerBehaviour command(std::string bundleID, Edit edit) {
    return [bundleID, edit](SimulatedDesktop& world, const Captures& captures) {
        return withPlayer(
            world, bundleID,
            [&](SimulatedPlayer& p, TimePoint now) -> ScriptRun {
                settle(p, now);
                return edit(p, now, captures);
            },
            true);
    };
}

void addPlayerBehaviours(std::map<std::string, PlayerBehaviour>& all, const std::string& key, const std::string& id) {
    all[key + ".records"] = read(id, true);
    all[key + ".spike"] = read(id, false);
    all[key + ".playpause"] = command(id, [](SimulatedPlayer& p, TimePoint, const Captures&) -> ScriptRun {
        if (p.state == "playing") {
            p.state = "paused";
        } else if (p.track()) {
            p.state = "playing";
        }
        return done();
    });
    all[key + ".next"] = command(id, [](SimulatedPlayer& p, TimePoint now, const Captures&) -> ScriptRun {
        if (p.queue.empty()) return noSuchObject("current track");
        moveTo(p, (p.current + 1) % p.queue.size(), now);
        return done();
    });
    all[key + ".previous"] = command(id, [](SimulatedPlayer& p, TimePoint now, const Captures&) -> ScriptRun {
        if (p.queue.empty()) return noSuchObject("current track");
        moveTo(p, p.current == 0 ? 0 : p.current - 1, now);
        return done();
    });
    all[key + ".shuffle"] = command(id, [](SimulatedPlayer& p, TimePoint, const Captures& c) -> ScriptRun {
        p.shuffle = c.at(0) == "true";
        return done();
    });
    all[key + ".repeat"] = command(id, [](SimulatedPlayer& p, TimePoint, const Captures& c) -> ScriptRun {
        const std::string& value = c.at(0);
        p.repeat = value == "true" ? "all" : value == "false" ? "off" : value;
        return done();
    });
    all[key + ".seek"] = command(id, [](SimulatedPlayer& p, TimePoint now, const Captures& c) -> ScriptRun {
        if (!p.track()) return noSuchObject("current track");
        const double seconds = std::strtod(c.at(0).c_str(), nullptr);
        p.position = std::clamp(seconds, 0.0, p.track()->duration);
        p.positionAt = now;
        return done();
    });
    all[key + ".volume"] = command(id, [](SimulatedPlayer& p, TimePoint, const Captures& c) -> ScriptRun {
        p.soundVolume = std::clamp(std::atoi(c.at(0).c_str()), 0, 100);
        return done();
    });
    // Bench reads: their answers are not looked at, only timed.
    all[key + ".bench.position"] = [id](SimulatedDesktop& world, const Captures&) {
        return withPlayer(world, id, [](SimulatedPlayer& p, TimePoint now) -> ScriptRun {
            return ScriptValue::real(p.positionNow(now));
        });
    };
    all[key + ".bench.properties"] = [id](SimulatedDesktop& world, const Captures&) {
        return withPlayer(world, id, [](SimulatedPlayer& p, TimePoint now) -> ScriptRun {
            return ScriptValue::list({ScriptValue::text(p.state), ScriptValue::real(p.positionNow(now)),
                                      ScriptValue::boolean(p.shuffle), ScriptValue::integer(p.soundVolume.value_or(-1))});
        });
    };
    all[key + ".bench.trackProperties"] = [id](SimulatedDesktop& world, const Captures&) {
        return withPlayer(world, id, [](SimulatedPlayer& p, TimePoint) -> ScriptRun {
            if (!p.track()) return noSuchObject("current track");
            return ScriptValue::list({ScriptValue::text(p.track()->name), ScriptValue::text(p.track()->artist),
                                      ScriptValue::text(p.track()->album), ScriptValue::real(p.track()->duration)});
        });
    };
}

ScriptRun setFavorite(SimulatedPlayer& p, bool value) {
    if (!p.track()) return noSuchObject("current track");
    SimulatedTrack& track = p.queue[p.current];
    bool any = false;
    for (auto& entry : p.library) {
        if (entry.name == track.name && entry.artist == track.artist && entry.album == track.album) {
            entry.favorited = value;
            any = true;
        }
    }
    if (!any) track.favorited = value;
    return done();
}

}  // namespace

double SimulatedPlayer::positionNow(TimePoint now) const {
    double at = position;
    if (state == "playing") at += toSeconds(now - positionAt);
    if (const auto* playing = track(); playing && playing->duration > 0) at = std::min(at, playing->duration);
    return at;
}

void PlayerScriptBook::merge(const PlayerScriptBook& other) {
    for (const auto& [operation, text] : other.texts) texts[operation] = text;
    for (const auto& [operation, pattern] : other.patterns) patterns[operation] = pattern;
}

std::map<std::string, PlayerBehaviour> playerBehaviours() {
    std::map<std::string, PlayerBehaviour> all;
    addPlayerBehaviours(all, "music", simplayers::music);
    addPlayerBehaviours(all, "spotify", simplayers::spotify);

    const std::string music = simplayers::music;
    const std::string spotify = simplayers::spotify;
    all["music.favorite.true"] = command(music, [](SimulatedPlayer& p, TimePoint, const Captures&) { return setFavorite(p, true); });
    all["music.favorite.false"] = command(music, [](SimulatedPlayer& p, TimePoint, const Captures&) { return setFavorite(p, false); });
    all["music.artwork"] = [music](SimulatedDesktop& world, const Captures&) {
        return withPlayer(world, music, [](SimulatedPlayer& p, TimePoint) -> ScriptRun {
            if (!p.track()) return noSuchObject("current track");
            if (p.track()->artwork.empty()) return ScriptValue::text("");
            return ScriptValue::data(p.track()->artwork);
        });
    };
    all["spotify.artworkURL"] = [spotify](SimulatedDesktop& world, const Captures&) {
        return withPlayer(world, spotify, [](SimulatedPlayer& p, TimePoint) -> ScriptRun {
            if (!p.track()) return noSuchObject("current track");
            return ScriptValue::text(p.track()->artworkURL);
        });
    };
    all["music.bench.twoRecords"] = read(music, false);
    all["spotify.bench.fiveEvents"] = read(spotify, true);

    for (auto& [operation, behaviour] : musicAirPlayBehaviours()) all[operation] = behaviour;
    return all;
}

void SimulatedPlayers::install(const std::string& bundleID) {
    {
        auto held = world_->lock();
        auto& players = world_->part<PlayersState>(held).players;
        if (players.count(bundleID) != 0) return;
        SimulatedPlayer player;
        player.bundleID = bundleID;
        player.positionAt = world_->now();
        players.emplace(bundleID, std::move(player));
    }
    SimulatedAppCatalog(world_).install(bundleID, appName(bundleID), appPath(bundleID));
}

std::int32_t SimulatedPlayers::launch(const std::string& bundleID) {
    install(bundleID);
    SimulatedAppCatalog::launch(*world_, appPath(bundleID), false);
    const auto running = SimulatedApps(world_).applications(bundleID);
    return running.empty() ? 0 : running.front().pid;
}

void SimulatedPlayers::quit(const std::string& bundleID) {
    SimulatedApps apps(world_);
    for (const auto& app : apps.applications(bundleID)) apps.quit(app.pid);
}

bool SimulatedPlayers::running(const std::string& bundleID) const {
    return !SimulatedApps(world_).applications(bundleID).empty();
}

void SimulatedPlayers::change(const std::string& bundleID, const std::function<void(SimulatedPlayer& player)>& edit) {
    install(bundleID);
    {
        auto held = world_->lock();
        auto& player = world_->part<PlayersState>(held).players.at(bundleID);
        settle(player, world_->now());
        edit(player);
    }
    postPlaybackNote(*world_, bundleID);
}

SimulatedPlayer SimulatedPlayers::player(const std::string& bundleID) const {
    auto held = world_->lock();
    const auto& players = world_->part<PlayersState>(held).players;
    auto found = players.find(bundleID);
    return found == players.end() ? SimulatedPlayer{} : found->second;
}

void SimulatedPlayers::teach(const PlayerScriptBook& book) {
    const auto behaviours = playerBehaviours();
    SimulatedScriptHost host(world_);
    auto behaviourOf = [&](const std::string& operation) {
        auto found = behaviours.find(operation);
        if (found == behaviours.end()) throw std::invalid_argument("no simulated player does " + operation);
        return found->second;
    };
    for (const auto& [operation, text] : book.texts) host.teach(text, behaviourOf(operation));
    for (const auto& [operation, pattern] : book.patterns) host.teachPattern(pattern, behaviourOf(operation));
}

void SimulatedPlayers::postPlaybackNote(SimulatedDesktop& world, const std::string& bundleID) {
    nlohmann::json info = nlohmann::json::object();
    std::string name;
    {
        auto held = world.lock();
        auto& players = world.part<PlayersState>(held).players;
        auto found = players.find(bundleID);
        if (found == players.end()) return;
        const SimulatedPlayer& player = found->second;
        std::string state = player.state;
        if (!state.empty()) state[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(state[0])));
        info["Player State"] = state;
        if (const auto* track = player.track()) {
            info["Name"] = track->name;
            info["Artist"] = track->artist;
            info["Album"] = track->album;
            const auto millis = static_cast<std::int64_t>(std::llround(track->duration * 1000));
            if (isSpotify(bundleID)) {
                info["Track ID"] = track->id;
                info["Duration"] = millis;
                info["Playback Position"] = player.positionNow(world.now());
            } else {
                info["Total Time"] = millis;
                if (!track->id.empty()) {
                    // The persistent ID travels as the signed 64-bit value of its 16 hex digits.
                    const auto bits = std::strtoull(track->id.c_str(), nullptr, 16);
                    info["PersistentID"] = static_cast<std::int64_t>(bits);
                }
            }
        }
        name = isSpotify(bundleID) ? "com.spotify.client.PlaybackStateChanged" : "com.apple.Music.playerInfo";
    }
    world.notifications()->post(name, info);
}

void seedDemoPlayers(const SimulatedDesktopPtr& world) {
    SimulatedPlayers players(world);
    players.install(simplayers::music);
    players.install(simplayers::spotify);
    SimulatedAutomation(world).setConsent(simplayers::music, AutomationPermission::allowed);
    players.launch(simplayers::music);
    // Each album's cover: a picture of its own colour, as Music hands over its artwork.
    const auto cover = [](const std::string& album) {
        const auto png = encodePNG(SimulatedAppCatalog::genericIcon(album, 300));
        return png ? ScriptValue::Bytes(png->begin(), png->end()) : ScriptValue::Bytes{};
    };
    const auto coastlines = cover("Coastlines");
    players.change(simplayers::music, [&](SimulatedPlayer& p) {
        p.queue = {SimulatedTrack{"Morning Light", "The Tides", "Coastlines", 214, "5A1F0C3D7E9B2461", true, coastlines, {}},
                   SimulatedTrack{"Paper Boats", "The Tides", "Coastlines", 187, "5A1F0C3D7E9B2462", false, coastlines, {}},
                   SimulatedTrack{"Long Way Round", "Mira Stone", "North", 242, "77C2E0A91B3D4F58", false, cover("North"), {}}};
        p.current = 0;
        p.state = "playing";
        p.position = 42;
        p.soundVolume = 80;
    });
}

}  // namespace brevanto
