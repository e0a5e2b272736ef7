// Music's own AirPlay output: its route, its devices, their volumes, and the restart that
// brings back speakers Music can no longer reach.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "audio/MusicAirPlayScripts.h"
#include "audio/PlayerScripts.h"
#include "core/log/Log.h"
#include "platform/ProcessLauncher.h"
#include "platform/RunningApps.h"

namespace brevanto::audio {

namespace scripts = musicscripts;

namespace {

constexpr const char* kMusicID = "com.apple.Music";

// Drops the reply's value and keeps the error; none means the script ran.
std::optional<PlayerScripts::ScriptError> errorOf(const PlayerScripts::Result<ScriptValue>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// Items count from 1, as in AppleScript. An item that is absent and one that has no text both come
// out as "".
std::string itemText(const ScriptValue& list, std::size_t index) {
    if (auto item = list.item(index)) return item->stringValue().value_or("");
    return "";
}

// The position in whole seconds, truncated toward zero; 0 for what is no position at all.
long wholeSeconds(double position) {
    // NaN and infinities go first, since casting them is undefined. The upper bound is compared
    // with >= because a 64-bit long's maximum rounds up to 2^63 as a double, one more than fits.
    // 83.9 gives 83.
    if (!std::isfinite(position)) return 0;
    const double whole = std::trunc(position);
    if (whole <= double(std::numeric_limits<long>::min()) || whole >= double(std::numeric_limits<long>::max())) return 0;
    return static_cast<long>(whole);
}

// "<name>: <strerror>" of the launcher, as the system error's text alone.
std::string systemText(const ErrorText& error, const std::string& program) {
    if (!error) return "cannot start";
    // The tool's name is taken off because the caller puts its own "open Music: " in front.
    const std::string prefix = toolName(program) + ": ";
    return error->starts_with(prefix) ? error->substr(prefix.size()) : *error;
}

}  // namespace

// Music is asked only while it runs, because a tell to an app that has quit can start it. The
// caller gets none both when Music is not running and when the script fails.
std::optional<MusicAirPlay> PlayerScripts::musicRoute() {
    if (!isRunning(Player::music)) return std::nullopt;
    const auto reply = run(std::string(scripts::route), Player::music);
    if (!reply) return std::nullopt;
    const auto reading = scripts::parseRoute(reply.value());
    // Reading the route can also change something: the flag reports that the script raised the
    // volume, and the log is the only place this shows.
    if (reading.raised) log("[airplay] the Mac's volume in Music was below 2 while it played alone: raised to 100");
    return reading.route;
}

std::optional<std::vector<PlayerScripts::MusicSpeakerReading>> PlayerScripts::musicSpeakers() {
    if (!isRunning(Player::music)) return std::nullopt;
    const auto reply = run(std::string(scripts::speakers), Player::music);
    if (!reply) return std::nullopt;
    return scripts::parseSpeakers(reply.value());
}

// This and the four setters below work alike: build the script, run it on Music, pass on its error
// alone.
std::optional<PlayerScripts::ScriptError> PlayerScripts::setMusicSpeakers(const std::vector<std::string>& names,
                                                                         bool keepMac) {
    return errorOf(run(scripts::setSpeakers(names, keepMac), Player::music));
}

std::optional<PlayerScripts::ScriptError> PlayerScripts::selectSpeaker(const std::string& name, bool on) {
    return errorOf(run(scripts::selectSpeaker(name, on), Player::music));
}

std::optional<PlayerScripts::ScriptError> PlayerScripts::setSpeakerVolume(const std::string& name, float volume) {
    return errorOf(run(scripts::setSpeakerVolume(name, volume), Player::music));
}

std::optional<PlayerScripts::ScriptError> PlayerScripts::setMusicVolume(float volume) {
    return errorOf(run(scripts::setMusicVolume(volume), Player::music));
}

std::optional<PlayerScripts::ScriptError> PlayerScripts::setMusicMute(bool muted) {
    return errorOf(run(scripts::setMusicMute(muted), Player::music));
}

// Blocks its caller throughout: up to 15 s of pauses for the quit and about 12 s for the speakers,
// besides the scripts themselves. What plays is read first, then Music is quit, started, given its
// speakers and volumes, and last played on. Later failures do not undo earlier steps; the first
// that matters is returned.
std::optional<PlayerScripts::ScriptError> PlayerScripts::restartMusic(const RestoreList& restoring, bool keepMac) {
    // Without Music there is nothing to quit or start again, and "open" here may be another
    // tool than the one that starts apps by bundle id.
    if (!isInstalled(Player::music)) return ScriptError::notInstalled();
    Sleeper& sleeper = *platform_->runtime.sleeper;
    ProcessLauncher& launcher = *platform_->launcher;

    // What plays now, to play it on afterwards.
    std::string trackID;
    std::string listID;
    double position = 0;
    bool wasPlaying = true;
    // Must run before the quit, which loses this state. If the script fails or returns fewer than
    // four items, the defaults stay: no ids, position 0, and wasPlaying true, so playing on is
    // still tried.
    if (const auto state = run(std::string(scripts::restartState), Player::music); state && state.value().count() >= 4) {
        const ScriptValue& reply = state.value();
        trackID = itemText(reply, 1);
        listID = itemText(reply, 2);
        if (auto item = reply.item(3)) position = item->doubleValue().value_or(0);
        const auto stateItem = reply.item(4);
        wasPlaying = stateItem && stateItem->stringValue() == "playing";
    }

    // Probing a pid of 0 or less would ask about a process group: only real pids are kept.
    std::vector<std::int32_t> pids;
    // The pids are gathered while Music still runs. With none found, the wait below ends at once.
    if (platform_->apps) {
        for (const auto& app : platform_->apps->applications(kMusicID)) {
            if (app.pid > 0) pids.push_back(app.pid);
        }
    }
    (void)run(std::string(scripts::quit), Player::music);

    // Probes the old processes by pid, so a Music started anew meanwhile does not count as one
    // that is left.
    const auto anyLeft = [&] {
        return std::any_of(pids.begin(), pids.end(), [&](std::int32_t pid) { return launcher.processExists(pid); });
    };
    // At most 60 pauses of 250 ms, 15 s in all. The test is made once more afterwards, because the
    // last pause may have been the one that sufficed.
    for (int pass = 0; pass < 60 && anyLeft(); ++pass) sleeper.sleep(milliseconds(250));
    if (anyLeft()) return ScriptError::script("Music did not quit");

    // "-g" keeps Music in the background and "-b" names it by bundle id.
    const std::vector<std::string> open{"/usr/bin/open", "-g", "-b", kMusicID};
    auto launched = launcher.launch(open);
    if (!launched.process) return ScriptError::script("open Music: " + systemText(launched.error, open.front()));
    // This waits for the open tool, not for Music, which may still be starting when it returns;
    // hence the polling below.
    launched.process->wait();

    // Speakers come back one by one while Music starts; 12 s is all they get.
    std::set<std::string> wanted;
    for (const auto& [name, volume] : restoring) wanted.insert(name);
    std::set<std::string> available;
    const TimePoint deadline = sleeper.now() + seconds(12);
    while (sleeper.now() < deadline) {
        sleeper.sleep(milliseconds(500));
        const auto reply = run(std::string(scripts::availableNames), Player::music);
        // A failed reply only means another try, as Music may not answer scripts yet.
        if (!reply) continue;
        // Only the latest good reply counts, so a speaker that showed up and went away again is
        // not taken as present.
        available.clear();
        for (std::size_t i = 1; i <= reply.value().count(); ++i) {
            if (auto item = reply.value().item(i)) {
                if (auto name = item->stringValue()) available.insert(*name);
            }
        }
        // std::includes needs both ranges sorted, which the sets guarantee. With nothing to
        // restore it is true at once, so the loop then ends at Music's first answer.
        if (std::includes(available.begin(), available.end(), wanted.begin(), wanted.end())) break;
    }

    RestoreList present;
    std::vector<std::string> presentNames;
    std::vector<std::string> missing;
    for (const auto& entry : restoring) {
        if (available.count(entry.first)) {
            present.push_back(entry);
            presentNames.push_back(entry.first);
        } else {
            missing.push_back(entry.first);
        }
    }

    // The error is held back so that volumes and playback are still restored before it is
    // reported.
    const auto routeError = setMusicSpeakers(presentNames, keepMac);
    if (!present.empty()) {
        // A speaker stored at 0.02 or less comes back at 0.4 instead of near silence; one stored
        // at 0.03 keeps its 0.03.
        for (const auto& [name, volume] : present) (void)setSpeakerVolume(name, volume > 0.02f ? volume : 0.4f);
        if (keepMac) (void)run(std::string(scripts::macAtOne), Player::music);
    }

    // Playing on comes after the route and volumes, so the song starts on the restored speakers. A
    // route error outranks the check of the player state, and a state that cannot be read is not
    // counted as a failure.
    if (wasPlaying) {
        (void)run(scripts::resume(trackID, listID, wholeSeconds(position)), Player::music);
        if (routeError) return routeError;
        if (const auto state = run(std::string(scripts::playerState), Player::music)) {
            if (state.value().stringValue() != "playing") {
                return ScriptError::script("the song could not be played on after the restart (not in the library?)");
            }
        }
    }
    if (!wasPlaying && routeError) return routeError;
    // Reported last, once the speakers that did return are in use. Two absent ones read "Kitchen,
    // Office".
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
        return ScriptError::script("not available after the restart: " + names);
    }
    return std::nullopt;
}

}  // namespace brevanto::audio
