/*
 * Stands in for the helper's server, audio, call, player, window, switch, meter and button ports
 * without touching the system. Calls leave text events in a Recorder, in order, and answers come
 * from fields or the recorder's error table that a test fills beforehand. For many fakes the
 * recording mode decides what a call does: record and answer, record something else, or do
 * nothing, in which case the completion is not called. Most answers are copied when the call is
 * made and delivered later, so a test has to run the loop to see them. Tests compare the events as
 * exact strings, so changing their wording breaks expectations.
 */
#include "Fakes.h"

#include <algorithm>

namespace brevanto::testing {

// Shortens the six decimals of std::to_string: 2.5 becomes "2.500000" and then "2.5", and 100
// becomes "100.000000", "100." and then "100". The decimal point ends the run of zeros, so zeros
// of the whole part are kept. Values below the sixth decimal, such as 0.0000001, come out as "0".
std::string number(double value) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

namespace {

// A callback cannot be printed or compared, so events state merely whether one was assigned.
std::string setOrUnset(bool set) { return set ? "set" : "unset"; }

}  // namespace

// Matches the whole event, arguments included: after "buttons.run abc" was recorded, asking for
// "buttons.run" gives false.
bool Recorder::has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// Counts whole events as has() does, so the same operation with other arguments is not included.
std::size_t Recorder::count(const std::string& event) const {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

std::vector<std::string> Recorder::logs() const {
    std::vector<std::string> lines;
    for (const auto& e : events) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test; 5 is the length of "log: ". The event "log: a b" gives "a b".
        if (e.rfind("log: ", 0) == 0) lines.push_back(e.substr(5));
    }
    return lines;
}

// The counterpart of logs(): an event lands in exactly one of the two lists, and both keep the
// recorded order.
std::vector<std::string> Recorder::calls() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.rfind("log: ", 0) != 0) out.push_back(e);
    }
    return out;
}

// Adds the event before looking for an error, so a failing call is recorded too. Errors are found
// by operation name alone, whatever the arguments, and stay in the table, so later calls of that
// operation fail as well until the test removes the entry. Empty arguments leave no trailing
// space.
ErrorText Recorder::record(const std::string& op, const std::string& args) {
    events.push_back(args.empty() ? op : op + " " + args);
    if (auto it = errors.find(op); it != errors.end()) return it->second;
    return std::nullopt;
}

// Records at once but hands the result over later. The error is fixed at the moment of the call,
// so changing the table before the completion runs has no effect on it. The completion is called
// without a check and must not be empty.
void Recorder::complete(const std::string& op, const std::string& args, ErrorCompletion done) {
    ErrorText error = record(op, args);
    later([done = std::move(done), error] { done(error); });
}

// MARK: - Server

ServerPort::Error FakeServer::start() {
    // Reads "set" only when all four callbacks are assigned, so one missing callback is enough for
    // "unset". Wiring therefore has to be finished before the start.
    write("server.start callbacks=" + setOrUnset(onPairingRequest && storePaired && handler && onClientClosed));
    return startError;
}

ServerPort::Error FakeServer::setPairingWanted(bool wanted) {
    pairingWanted = wanted;
    write(std::string("server.setPairingWanted ") + text(wanted));
    return std::nullopt;
}

// Replaces the keys even when an error is returned. The event lists the identities in order: keys
// "a" and "b" give "server.updateKeys a,b".
ServerPort::Error FakeServer::updateKeys(std::vector<PresharedKey> newKeys) {
    keys = std::move(newKeys);
    std::string ids;
    for (const auto& id : identities()) ids += (ids.empty() ? "" : ",") + id;
    write("server.updateKeys " + ids);
    return updateKeysError;
}

// Keeps three views of a push: the number of calls, the messages with their intended targets at
// matching positions, and one sent entry for each open client the message could be encoded for.
void FakeServer::push(const Message& message, std::optional<ClientID> to) {
    ++pushCalls;
    // Runs before the message is stored, so a push that throws is counted but appears in neither
    // the messages nor the sent entries.
    if (throwOnEncodeError) (void)encodeEnvelope(Envelope{0, message});  // throws for NaN
    pushes.push_back(message);
    pushTargets.push_back(to);
    std::vector<ClientID> targets;
    if (to) {
        // A named client that is not open gets nothing: the push is still listed with its target,
        // but no sent entry follows.
        if (std::count(open.begin(), open.end(), *to)) targets.push_back(*to);
    } else {
        targets = open;
    }
    for (ClientID client : targets) {
        auto text = tryEncode(Envelope{0, message});
        if (!text) continue;  // not sent, not reported
        // Stores the message after a round trip through the encoding, so tests see what a client
        // would decode and not the object passed in.
        sent.push_back({client, decodeEnvelope(*text).message});
    }
}

std::vector<std::string> FakeServer::identities() const {
    std::vector<std::string> ids;
    for (const auto& key : keys) ids.push_back(key.identity);
    return ids;
}

// MARK: - Audio

AudioState FakeAudioControl::readState() {
    // The mode affects just the event; the state is returned either way.
    if (records(Recording::wiring)) write("audio.readState");
    return state;
}

ErrorText FakeAudioControl::setVolume(float v) {
    // In other modes the call reports success and leaves no event.
    if (!records(Recording::operations)) return std::nullopt;
    return recorder->record("audio.setVolume", text(v));
}

ErrorText FakeAudioControl::setOutputMuted(bool m) {
    if (!records(Recording::operations)) return std::nullopt;
    return recorder->record("audio.setOutputMuted", text(m));
}

ErrorText FakeAudioControl::setDefaultOutput(std::uint32_t id) {
    if (!records(Recording::operations)) return std::nullopt;
    auto error = recorder->record("audio.setDefaultOutput", text(id));
    // Changes only on success, so the next readState() shows the new device, while a failed switch
    // leaves the old one in place.
    if (!error) state.defaultOutput = id;
    return error;
}

// Works without a recorder and does not ask for the mode. The wanted state is noted even if the
// call then fails, and an error from the recorder's table takes precedence over the fake's own.
ErrorText FakeAudioControl::setInputMuted(bool muted) {
    lastInputMute = muted;
    if (recorder) {
        if (auto error = recorder->record("audio.setInputMuted", text(muted))) return error;
    }
    return inputMuteError;
}

ErrorText FakeAudioControl::connectHeadphones(const std::string& address) {
    if (!records(Recording::operations)) return std::nullopt;
    return recorder->record("audio.connectHeadphones", address);
}

void FakeAudioWatcher::start() { write("audioWatcher.start onChange=" + setOrUnset(bool(onChange))); }

// MARK: - Calls

void FakeCallMonitor::start() {
    // Returns before the started flag is set, so in this mode a start leaves no trace at all.
    if (records(Recording::operations)) return;
    started = true;
    if (records(Recording::wiring)) {
        // Shows which callbacks were in place at the moment of starting, so assigning one
        // afterwards still reads as unset.
        write("call.start systemMicMuted=" + setOrUnset(bool(systemMicMuted)) +
              " setSystemMicMuted=" + setOrUnset(bool(setSystemMicMuted)) + " onChange=" + setOrUnset(bool(onChange)));
    } else {
        write("call.start " + number(interval_));
    }
}

void FakeCallMonitor::perform(CallAction action, ErrorCompletion done) {
    // Outside this mode the completion is dropped, so a caller waiting for it hears nothing.
    if (!records(Recording::operations)) return;
    recorder->complete("call.perform", std::string(codec::rawValue(action)), std::move(done));
}

void FakeCallMonitor::setInterval(double seconds) {
    // Stored in every mode, because start() may report it; the event below appears only for wiring
    // and cuts fractions, so 2.9 is written as 2.
    interval_ = seconds;
    if (records(Recording::wiring)) write("call.setInterval " + std::to_string(static_cast<int>(seconds)));
}

// MARK: - Players

void FakePlayerScripts::access(Player player, bool fresh, std::function<void(std::optional<PlayerAccess>)> done) {
    // Here the answer is empty even if the test has prepared one; prepared answers are used by the
    // wiring branch.
    if (records(Recording::operations)) {
        recorder->later([done = std::move(done)] { done(std::nullopt); });
    } else if (records(Recording::wiring)) {
        write("scripts.access " + std::string(codec::rawValue(player)) + (fresh ? " fresh" : ""));
        std::optional<PlayerAccess> answer;
        // A player without a prepared answer yields an empty result, which is still delivered.
        if (auto it = answers.find(player); it != answers.end()) answer = it->second;
        recorder->loop->post([done = std::move(done), answer] { done(answer); });
    }
}

void FakePlayerScripts::bench(Player player, std::function<void(std::string)> done) {
    if (!records(Recording::operations)) return;
    recorder->record("scripts.bench", std::string(codec::rawValue(player)));
    // Arrives after the benchmark time has passed on the loop, so draining without advancing the
    // clock may not be enough. The report text is the one set at the time of the call.
    recorder->loop->postAfter(benchTime, [done = std::move(done), report = benchText] { done(report); });
}

void FakePlayerScripts::setMusicVolume(float v, ErrorCompletion done) {
    if (records(Recording::operations)) recorder->complete("scripts.setMusicVolume", text(v), std::move(done));
}

void FakePlayerScripts::setMusicMute(bool m, ErrorCompletion done) {
    if (records(Recording::operations)) recorder->complete("scripts.setMusicMute", text(m), std::move(done));
}

void FakePlayerScripts::setSpeakerVolume(const std::string& name, float v, ErrorCompletion done) {
    if (records(Recording::operations)) recorder->complete("scripts.setSpeakerVolume", name + " " + text(v), std::move(done));
}

void FakePlayerScripts::selectSpeaker(const std::string& name, bool on, ErrorCompletion done) {
    if (records(Recording::operations)) recorder->complete("scripts.selectSpeaker", name + " " + text(on), std::move(done));
}

void FakePlayerScripts::setMusicSpeakers(const std::vector<std::string>& names, bool keepMac, ErrorCompletion done) {
    if (!records(Recording::operations)) return;
    // Names are joined with commas in the order given, so "A" and "B" become "[A,B]" and an empty
    // list becomes "[]".
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ",") + name;
    recorder->complete("scripts.setMusicSpeakers", "[" + list + "] keepMac " + text(keepMac), std::move(done));
}

void FakePlayerScripts::musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) {
    if (records(Recording::operations)) {
        recorder->record("scripts.musicRoute");
        // Captures a copy of the route and not the fake itself, so a later change to the field
        // does not alter this answer.
        recorder->later([done = std::move(done), route = route] { done(route); });
    } else if (musicAnswers) {
        // Outside the operations mode the answer comes synchronously, before this call returns, so
        // callers must cope with being re-entered.
        done(route);
    }
}

void FakePlayerScripts::musicSpeakers(std::function<void(std::optional<std::vector<MusicSpeakerReading>>)> done) {
    if (records(Recording::operations)) {
        recorder->record("scripts.musicSpeakers");
        recorder->later([done = std::move(done), speakers = speakers] { done(speakers); });
    } else if (musicAnswers) {
        // Answers with an empty list and not with the prepared speakers; those are returned in the
        // operations mode.
        done(std::vector<MusicSpeakerReading>{});
    }
}

void FakePlayerScripts::restartMusic(RestoreList restoring, bool keepMac, ErrorCompletion done) {
    if (!records(Recording::operations)) return;
    std::string list;
    // Each entry is the name, a space and the volume, with commas between entries; the order of
    // the restore list is kept.
    for (const auto& [name, volume] : restoring) list += (list.empty() ? "" : ",") + name + " " + text(volume);
    recorder->complete("scripts.restartMusic", "[" + list + "] keepMac " + text(keepMac), std::move(done));
}

void FakeNowPlayingEngine::startWatching() {
    if (!records(Recording::wiring)) return;
    write("nowPlaying.startWatching onChange=" + setOrUnset(bool(onChange)) + " catalogLookup=" + text(catalogLookup_));
}

void FakeNowPlayingEngine::refreshIfDue(const std::string& reason, std::function<void()> done) {
    if (!records(Recording::operations)) return;
    recorder->record("nowPlaying.refreshIfDue", reason);
    recorder->later(std::move(done));
}

void FakeNowPlayingEngine::cover(const std::string& trackID, std::function<void(std::optional<codec::Bytes>)> done) {
    if (!records(Recording::operations)) return;
    recorder->record("nowPlaying.cover", trackID);
    // The same cover is returned for every track: the ID goes into the event and does not select
    // the data.
    recorder->later([done = std::move(done), data = coverData] { done(data); });
}

// The command is left unnamed because it is ignored; the event tells which player was addressed
// but not what it was asked to do.
void FakeNowPlayingEngine::perform(const PlayerCommand&, Player player, ErrorCompletion done) {
    if (records(Recording::operations)) {
        recorder->complete("nowPlaying.perform", std::string(codec::rawValue(player)), std::move(done));
    }
}

void FakeNowPlayingEngine::requestAccess(Player player, std::function<void()> done) {
    if (records(Recording::operations)) {
        recorder->record("nowPlaying.requestAccess", std::string(codec::rawValue(player)));
        recorder->later(std::move(done));
    } else if (records(Recording::wiring)) {
        write("nowPlaying.requestAccess " + std::string(codec::rawValue(player)));
        // In the wiring mode the completion may be empty and runs inside the call; the operations
        // branch above passes it on to run later.
        if (done) done();
    }
}

void FakeNowPlayingEngine::setWatching(bool w) {
    // The flag follows the call in every mode; just the event differs, with one name for polling
    // and another for operations.
    watching_ = w;
    if (records(Recording::polling)) write("nowPlaying.watching " + text(w));
    if (records(Recording::operations)) write("nowPlaying.setWatching " + text(w));
}

void FakeNowPlayingEngine::setCatalogLookup(bool allowed) {
    // Unlike setWatching(), this drops the new value as well as the event outside the wiring mode,
    // so startWatching() reports what was set while wiring was recorded.
    if (!records(Recording::wiring)) return;
    catalogLookup_ = allowed;
    write("nowPlaying.setCatalogLookup " + text(allowed));
}

void FakeNowPlayingEngine::clearCatalogMisses() {
    if (records(Recording::wiring)) write("nowPlaying.clearCatalogMisses");
}

// MARK: - Windows

void FakeWindowControl::watch(bool on) {
    watching = on;
    write("windows.watch " + text(on));
}

void FakeWindowControl::snapshot(bool minimized, std::function<void(WindowSnapshot)> done) {
    if (!records(Recording::operations)) return;
    recorder->record("windows.snapshot", text(minimized));
    // Returns the prepared snapshot whether or not minimized windows were asked for; that choice
    // is visible in the event alone.
    recorder->later([done = std::move(done), fresh = fresh] { done(fresh); });
}

void FakeWindowControl::place(const WindowKey& key, Placement placement, ErrorCompletion done) {
    if (!records(Recording::operations)) return;
    // Of the window key only the process ID is written, so two windows of one process look the
    // same in the events.
    recorder->complete("windows.place", text(key.pid) + " " + std::string(codec::rawValue(placement)), std::move(done));
}

void FakeWindowControl::arrange(const std::vector<ArrangedWindow>& list, ErrorCompletion done) {
    // Records how many windows were arranged, not which ones or where.
    if (records(Recording::operations)) recorder->complete("windows.arrange", text(list.size()), std::move(done));
}

void FakeWindowControl::showDesktop(bool show, ErrorCompletion done) {
    if (records(Recording::operations)) recorder->complete("windows.showDesktop", text(show), std::move(done));
}

// MARK: - Switches

void FakeMacSwitches::start() {
    // As with the call monitor, this mode returns before the started flag is set.
    if (records(Recording::operations)) return;
    started = true;
    if (records(Recording::wiring)) write("switches.start onChange=" + setOrUnset(bool(onChange)));
}

void FakeMacSwitches::setInterval(double seconds) {
    interval_ = seconds;
    if (records(Recording::wiring)) write("switches.setInterval " + std::to_string(static_cast<int>(seconds)));
}

void FakeMacSwitches::startPolling() {
    if (records(Recording::wiring)) write("switches.startPolling");
    // Includes the interval in force at this moment, so a setInterval() that should count has to
    // come first.
    if (records(Recording::polling)) write("switches.startPolling " + number(interval_));
}

void FakeMacSwitches::read(StatesCompletion done) {
    // Written before the mode is checked, so a read that will get no answer is still noted.
    write("switches.read");
    if (!records(Recording::operations)) return;
    recorder->later([done = std::move(done), states = states] {
        // The completion may be empty here; it is tested when the answer is delivered.
        if (done) done(states);
    });
}

void FakeMacSwitches::set(MacSwitch which, bool on, ErrorCompletion done) {
    if (!records(Recording::operations)) return;
    recorder->complete("switches.set", std::string(codec::rawValue(which)) + " " + text(on), std::move(done));
}

void FakeMacSwitches::perform(MacAction action, ErrorCompletion done) {
    if (!records(Recording::operations)) return;
    recorder->complete("switches.perform", std::string(codec::rawValue(action)), std::move(done));
}

void FakeMacSwitches::allow(MacSwitch which, std::function<void()> done) {
    if (!records(Recording::operations)) return;
    recorder->record("switches.allow", std::string(codec::rawValue(which)));
    recorder->later(std::move(done));
}

// MARK: - Meter

void FakeSoundMeter::start() {
    // Polling imitates a meter with a lifecycle: starting while it runs does nothing, and a failed
    // start leaves it stopped, so the next call tries again and is recorded again. Starts are
    // logged when a log callback is set.
    if (records(Recording::polling)) {
        if (running_) return;
        write("meter.start");
        if (startError) {
            if (log) log("[meter] could not start: " + *startError);
            return;
        }
        running_ = true;
        if (log) log("[meter] started");
        return;
    }
    // Outside polling repeated starts are not filtered, so each one adds an event.
    write("meter.start");
    if (records(Recording::operations)) running_ = true;
}

// MARK: - Buttons and extras

void FakeMacButtons::press(const KeyCombo& combo, ErrorCompletion done) {
    // These button calls do not look at the mode: they need a recorder and answer in every case.
    // Just the key of the combination is written.
    recorder->complete("buttons.press", combo.key, std::move(done));
}

void FakeMacButtons::openApp(const std::string& bundleID, ErrorCompletion done) {
    recorder->complete("buttons.openApp", bundleID, std::move(done));
}

void FakeMacButtons::openLink(const std::string& link, ErrorCompletion done) {
    recorder->complete("buttons.openLink", link, std::move(done));
}

std::vector<MacApp> FakeMacButtons::installedApps() {
    // The result of recording is ignored, so an error prepared for this operation does not change
    // the list returned.
    recorder->record("buttons.installedApps");
    return apps;
}

std::vector<MacShortcut> FakeMacButtons::listShortcuts() {
    recorder->record("buttons.listShortcuts");
    return shortcuts;
}

void FakeMacButtons::run(const std::string& id, ErrorCompletion done) {
    recorder->complete("buttons.run", id, std::move(done));
}

ErrorText FakeMacExtras::postMediaKey(MediaKey key) {
    return recorder->record("extras.postMediaKey", std::string(codec::rawValue(key)));
}

std::optional<codec::Bytes> FakeMacExtras::appIconPNG(const std::string& bundleID, int size) {
    // The requested size appears in the event but has no influence on the bytes returned.
    recorder->record("extras.appIconPNG", bundleID + " " + text(size));
    // Lets a test make the icon slow to arrive; with no sleeper set the call returns at once.
    if (iconSleeper) iconSleeper->sleep(iconTime);
    // One known bundle ID has an icon, and any other gives an empty result, which covers both
    // outcomes without further setup.
    if (bundleID == "com.example.known") return codec::Bytes{0x89, 'P', 'N', 'G'};
    return std::nullopt;
}

}  // namespace brevanto::testing
