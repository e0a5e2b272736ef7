/*
 * Turns script texts written for Spotify into calls on an MPRIS player, and turns the player's
 * replies back into script answers. Both script paths meet in understand(), which parses the text
 * into a Command, and run(), which carries it out and yields an Answer; execute() then renders
 * that as text, while create() wraps the Command in a script whose result is typed values. Changes
 * travel the other way: changeSeen() filters them on the connection's thread and postNote() reads
 * the player on the queue, with announced_ and noteQueued_ shared between the steps.
 */
#include "platform/linux/MprisScriptHost.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "audio/PlayerScripts.h"
#include "platform/NotificationCenter.h"

namespace brevanto {

namespace {

const std::string kPrefix = "tell application id \"com.spotify.client\"";

// Compared as a whole text before the prefix is cut off, because the commands after the prefix
// have no entry for it.
const std::string kArtwork = "tell application id \"com.spotify.client\" to return artwork url of current track";

using Kind = MprisScriptHost::Command::Kind;
using Answer = MprisScriptHost::Answer;

std::optional<bool> flagText(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

// A decimal number as the commands write it ("90.0", "12", "-3.5", "1e-05"); nothing else.
std::optional<double> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // std::from_chars would also take words such as "inf" and "nan", so letters other than the
    // exponent's are turned away first. A leading plus gets past this loop but still fails in the
    // parse.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
    }
    double value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto parsed = std::from_chars(begin, end, value);
    // The parse must reach the end of the text: "1.2.3" stops after 1.2 and is refused. "1e999" is
    // refused as out of range.
    if (parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Takes an optional minus and digits: "50" gives 50, while "50.0" stops at the point and is
// refused. A negative number passes here and is clamped later, in run().
std::optional<std::int64_t> whole(std::string_view text) {
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto parsed = std::from_chars(begin, end, value);
    if (begin == end || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
    return value;
}

Answer failure(std::int64_t number, std::string message) {
    Answer answer;
    answer.errorNumber = number;
    answer.errorMessage = std::move(message);
    return answer;
}

// Maps a D-Bus error to a script error number. The tests run in order, so the first that holds
// decides, and an error that fits none becomes eventFailed.
Answer failure(const MprisError& error) {
    const std::int64_t number = error.timedOut() ? MprisScriptHost::timedOut
                                : error.gone()   ? MprisScriptHost::notRunning
                                : error.unknown() ? MprisScriptHost::noSuchObject
                                                  : MprisScriptHost::eventFailed;
    // Some errors carry no message; the error's name then takes its place so that the text still
    // says something.
    return failure(number, error.message.empty() ? error.name : error.message);
}

Answer notRunningAnswer() { return failure(MprisScriptHost::notRunning, "Spotify got an error: Application isn't running."); }

Answer single(Answer::Value value) {
    Answer answer;
    answer.value = std::move(value);
    return answer;
}

// Changes ASCII letters alone, so the result does not depend on the locale and the bytes of UTF-8
// characters stay intact.
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text;
}

// MPRIS counts in microseconds and the script replies in seconds: 1500000 becomes 1.5. An absent
// time stays a missing value instead of turning into 0.
Answer::Value seconds(const std::optional<std::int64_t>& microseconds) {
    if (!microseconds) return std::monostate{};
    return static_cast<double>(*microseconds) / 1e6;
}

// Spotify's sound volume is 0...100; MPRIS players may go past 1.0 (amplified).
std::int64_t ownVolume(const std::optional<double>& volume) {
    // -1 marks a volume that is absent or unusable, which keeps it apart from a real 0.
    if (!volume || !std::isfinite(*volume)) return -1;
    // Rounding matters because 0.29 * 100 comes out just under 29 and a plain cast would give 28.
    // The upper limit is applied before the cast, so a huge volume cannot overflow the integer:
    // 1.5 gives 100.
    const double scaled = std::round(*volume * 100.0);
    if (scaled < 0) return -1;
    return static_cast<std::int64_t>(std::min(scaled, 100.0));
}

// Spotify's read reply: a stopped player answers with its state alone.
Answer readReply(const MprisPlayerState& state) {
    Answer answer;
    answer.isList = true;
    const std::string status = lowered(state.playbackStatus);
    // A player that reports an empty status is treated as stopped, and the list then has one item
    // instead of ten.
    if (status.empty() || status == "stopped") {
        answer.items = {std::string("stopped")};
        return answer;
    }
    auto text = [](const std::optional<std::string>& value) -> Answer::Value {
        if (!value) return std::monostate{};
        return *value;
    };
    // Readers find these items by position, so an absent one keeps its slot as a missing value and
    // the order must not change. Repeat is a yes or no here: "Track" and "Playlist" both give
    // true.
    answer.items = {
        status,
        text(state.title),
        state.artists.empty() ? Answer::Value(std::monostate{}) : Answer::Value(joined(state.artists)),
        text(state.album),
        seconds(state.length),
        seconds(state.position),
        state.shuffle ? Answer::Value(*state.shuffle) : Answer::Value(std::monostate{}),
        state.loopStatus ? Answer::Value(*state.loopStatus != "None") : Answer::Value(std::monostate{}),
        text(state.trackID),
        ownVolume(state.volume),
    };
    return answer;
}

std::string valueText(const Answer::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    if (const auto* real = std::get_if<double>(&value)) {
        // Without a format, std::to_chars writes the shortest text that reads back as the same
        // double, which fits easily in 64 bytes; 90.0 is written as "90".
        char buffer[64];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, *real);
        return std::string(buffer, written.ptr);
    }
    return "missing value";
}

}  // namespace

// Builds the host and then subscribes, since the observer needs a weak pointer and that exists
// only once a shared_ptr owns the host. `players` must not be null.
std::shared_ptr<MprisScriptHost> MprisScriptHost::make(std::shared_ptr<MprisPlayers> players,
                                                       std::shared_ptr<NotificationCenter> notes, ExecutorPtr queue,
                                                       std::shared_ptr<ScriptHost> fallback) {
    auto host = std::make_shared<MprisScriptHost>(std::move(players), std::move(notes), std::move(queue),
                                                  std::move(fallback));
    if (host->notes_ && host->queue_) {
        // The host owns the subscription, so an observer holding a strong pointer would keep the
        // host alive for good.
        std::weak_ptr<MprisScriptHost> weak = host;
        host->changes_ = host->players_->observe([weak](const MprisChange& change) {
            if (auto self = weak.lock()) self->changeSeen(change);
        });
    }
    return host;
}

// Stores its parts without subscribing; a host built directly, not through make(), posts no notes.
MprisScriptHost::MprisScriptHost(std::shared_ptr<MprisPlayers> players, std::shared_ptr<NotificationCenter> notes,
                                 ExecutorPtr queue, std::shared_ptr<ScriptHost> fallback)
    : players_(std::move(players)), notes_(std::move(notes)), queue_(std::move(queue)), fallback_(std::move(fallback)) {}

// Matching is exact, down to case and spacing, so a text that differs by one blank is not
// recognised.
std::optional<MprisScriptHost::Command> MprisScriptHost::understand(const std::string& source) {
    if (source == audio::PlayerScripts::recordsScript(Player::spotify) ||
        source == audio::PlayerScripts::spikeScript(Player::spotify) ||
        source == audio::PlayerScripts::spotifyFiveEventsScript())
        return Command{Kind::read};
    if (source == kArtwork) return Command{Kind::artworkURL};
    const std::string lead = kPrefix + " to ";
    // Searching backwards from position 0 can match only at the start, which makes this a "starts
    // with" test.
    if (source.rfind(lead, 0) != 0) return std::nullopt;
    const std::string_view rest = std::string_view(source).substr(lead.size());
    if (rest == "player position") return Command{Kind::position};
    if (rest == "get properties" || rest == "get properties of current track") return Command{Kind::properties};
    if (rest == "playpause") return Command{Kind::playPause};
    if (rest == "next track") return Command{Kind::next};
    if (rest == "previous track") return Command{Kind::previous};

    // Gives what follows `head`, or none when the text does not begin with it. A text shorter than
    // `head` is fine: substr cuts at the end and the comparison fails.
    auto after = [&](std::string_view head) -> std::optional<std::string_view> {
        if (rest.substr(0, head.size()) != head) return std::nullopt;
        return rest.substr(head.size());
    };
    // Once the head matches, a bad value ends the search with none: "set shuffling to yes" is
    // treated like any foreign text and is not an error of its own.
    if (auto value = after("set shuffling to ")) {
        if (auto flag = flagText(*value)) return Command{Kind::shuffle, *flag};
        return std::nullopt;
    }
    if (auto value = after("set repeating to ")) {
        if (auto flag = flagText(*value)) return Command{Kind::repeat, *flag};
        return std::nullopt;
    }
    if (auto value = after("set player position to ")) {
        // The fields are filled in declaration order: kind, flag, seconds, volume. "set player
        // position to 90.5" gives a seek with seconds at 90.5; reordering Command would break
        // these lines.
        if (auto secondsValue = decimal(*value)) return Command{Kind::seek, false, *secondsValue};
        return std::nullopt;
    }
    if (auto value = after("set sound volume to ")) {
        if (auto volume = whole(*value)) return Command{Kind::volume, false, 0, *volume};
        return std::nullopt;
    }
    return std::nullopt;
}

bool MprisScriptHost::isRunning() const { return players_->chosen().has_value(); }

std::optional<bool> MprisScriptHost::isRunning(const std::string& bundleID) {
    // The parameter hides the class constant of the same name, so the constant has to be
    // qualified.
    if (bundleID == MprisScriptHost::bundleID) return isRunning();
    if (fallback_) return fallback_->isRunning(bundleID);
    return std::nullopt;
}

std::optional<bool> MprisScriptHost::isInstalled(const std::string& bundleID) {
    if (bundleID == MprisScriptHost::bundleID) return true;
    if (fallback_) return fallback_->isInstalled(bundleID);
    return std::nullopt;
}

MprisScriptHost::Answer MprisScriptHost::run(const Command& command) {
    // The player is chosen once per command, so a seek reads the track and sets the position on
    // the same player even if another takes its place meanwhile. If the player leaves in between,
    // the call's error is what gets reported.
    const auto player = players_->chosen();
    if (!player) return notRunningAnswer();

    // A call that succeeds gives an empty Answer: no value and no error number.
    auto done = [](const std::optional<MprisError>& error) { return error ? failure(*error) : Answer{}; };
    switch (command.kind) {
        case Kind::read:
        case Kind::properties: {
            const MprisRead read = players_->read(*player);
            if (read.error) return failure(*read.error);
            return readReply(*read.state);
        }
        case Kind::position: {
            const MprisRead read = players_->read(*player);
            if (read.error) return failure(*read.error);
            // A player without a position gives a missing value here, not an error.
            return single(seconds(read.state->position));
        }
        case Kind::artworkURL: {
            const MprisRead read = players_->read(*player);
            if (read.error) return failure(*read.error);
            if (!read.state->artUrl) return single(std::monostate{});
            return single(*read.state->artUrl);
        }
        case Kind::playPause:
            return done(players_->call(*player, "PlayPause"));
        case Kind::next:
            return done(players_->call(*player, "Next"));
        case Kind::previous:
            return done(players_->call(*player, "Previous"));
        case Kind::shuffle:
            return done(players_->setProperty(*player, "Shuffle", command.flag));
        case Kind::repeat:
            // Turning repeat on asks for "Playlist", not "Track". The explicit std::string picks
            // the variant's text alternative, where a character pointer could convert to bool
            // under older language rules.
            return done(players_->setProperty(*player, "LoopStatus", std::string(command.flag ? "Playlist" : "None")));
        case Kind::volume: {
            // Converts 0...100 to MPRIS's scale: 35 becomes 0.35, and 150 is held at 100 and sent
            // as 1.0.
            const std::int64_t volume = std::clamp<std::int64_t>(command.volume, 0, 100);
            return done(players_->setProperty(*player, "Volume", static_cast<double>(volume) / 100.0));
        }
        case Kind::seek: {
            // A position for another track than the current one is ignored as stale, so the
            // track is read right before.
            const MprisRead read = players_->read(*player);
            if (read.error) return failure(*read.error);
            // SetPosition has to name the track it is meant for, so without a track ID there is
            // nothing to send.
            if (!read.state->trackID) return failure(noSuchObject, "Spotify got an error: there is no current track.");
            // The upper bound keeps the product at 9.0e18, below the largest 64-bit integer, so
            // the rounding cannot overflow. 90.5 becomes 90500000, and a negative position becomes
            // 0.
            const double micros = std::clamp(command.seconds, 0.0, 9.0e12) * 1e6;
            return done(players_->setPosition(*player, *read.state->trackID, static_cast<std::int64_t>(std::llround(micros))));
        }
    }
    // Each named kind returns inside the switch, so this is reached only by a value outside the
    // enumeration.
    return failure(eventFailed, "unknown command");
}

ScriptOutcome MprisScriptHost::execute(const std::string& source) {
    const auto command = understand(source);
    if (!command) {
        if (fallback_) return fallback_->execute(source);
        ScriptOutcome outcome;
        // Tells the caller that no script came of this text, as opposed to one that ran and
        // failed.
        outcome.created = false;
        return outcome;
    }
    const Answer answer = run(*command);
    ScriptOutcome outcome;
    if (answer.errorNumber) {
        outcome.error = ScriptOutcome::Error{answer.errorNumber, answer.errorMessage};
        return outcome;
    }
    // A list is written in braces, such as "{stopped}", with absent items as "missing value". A
    // single absent value, by contrast, leaves the result unset.
    if (answer.isList) {
        std::string text = "{";
        for (std::size_t i = 0; i < answer.items.size(); ++i) text += (i ? ", " : "") + valueText(answer.items[i]);
        outcome.result = text + "}";
    } else if (!std::holds_alternative<std::monostate>(answer.value)) {
        outcome.result = valueText(answer.value);
    }
    return outcome;
}

namespace {

// One script text, already parsed when it was created. It keeps its host alive, and every
// execute() sends the command afresh to whichever player is chosen at that time.
class MprisScript final : public Script {
public:
    MprisScript(std::shared_ptr<MprisScriptHost> host, std::optional<MprisScriptHost::Command> command)
        : host_(std::move(host)), command_(std::move(command)) {}

    // Does no parsing itself; it reports whether understand() recognised the text at creation.
    std::optional<ScriptErrorInfo> compile() override {
        if (command_) return std::nullopt;
        return ScriptErrorInfo::make(-2741, "The players on this desktop do not understand this script.");
    }

    ScriptRun execute() override {
        if (!command_) return ScriptErrorInfo::make(-2741, "The script was not compiled.");
        return MprisScriptHost::toRun(host_->run(*command_));
    }

private:
    std::shared_ptr<MprisScriptHost> host_;
    std::optional<MprisScriptHost::Command> command_;
};

ScriptValue scriptValue(const Answer::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return ScriptValue::text(*text);
    if (const auto* real = std::get_if<double>(&value)) return ScriptValue::real(*real);
    if (const auto* flag = std::get_if<bool>(&value)) return ScriptValue::boolean(*flag);
    if (const auto* number = std::get_if<std::int64_t>(&value)) return ScriptValue::integer(*number);
    return ScriptValue();
}

}  // namespace

// shared_from_this() requires a shared_ptr to own the host already and throws otherwise.
ScriptPtr MprisScriptHost::create(const std::string& source) {
    auto command = understand(source);
    if (!command && fallback_) return fallback_->create(source);
    return std::make_shared<MprisScript>(shared_from_this(), std::move(command));
}

ScriptRun MprisScriptHost::toRun(const Answer& answer) {
    if (answer.errorNumber) return ScriptErrorInfo::make(*answer.errorNumber, answer.errorMessage);
    if (!answer.isList) return scriptValue(answer.value);
    ScriptValue::List items;
    for (const auto& item : answer.items) items.push_back(scriptValue(item));
    return ScriptValue::list(std::move(items));
}

void MprisScriptHost::changeSeen(const MprisChange& change) {
    // Only what the phone would see: the standing-in player's changes, or another one taking
    // its place.
    {
        std::lock_guard guard(lock_);
        const auto chosen = players_->chosen();
        // Skips a change only when it concerns another player and the chosen one was already
        // announced. If Spotify leaves and a second player takes over, the change names Spotify
        // but the choice differs from announced_, so it goes through; the last player's leaving
        // passes too, with no choice left.
        if (chosen != change.busName && chosen == announced_) return;
        announced_ = chosen;
    }
    // One read per burst: changes that arrive while a note is queued ride along with it.
    if (noteQueued_.exchange(true)) return;
    // A queued task does not prolong the host's life; if the host is gone by then, the note is
    // dropped.
    std::weak_ptr<MprisScriptHost> weak = weak_from_this();
    queue_->post([weak] {
        if (auto self = weak.lock()) self->postNote();
    });
}

void MprisScriptHost::postNote() {
    // Cleared before the read, so that a change arriving during it queues another note. Clearing
    // it afterwards could lose that change and leave the last note out of date.
    noteQueued_ = false;
    nlohmann::json info = nlohmann::json::object();
    // Chosen again rather than taken from announced_, since the player may have changed while the
    // task waited.
    const auto player = players_->chosen();
    MprisRead read;
    if (player) read = players_->read(*player);
    if (!player || (read.error && read.error->gone())) {
        info["Player State"] = "Stopped";
    } else if (read.error) {
        return;  // a player that does not answer announces nothing
    } else {
        const MprisPlayerState& state = *read.state;
        const std::string status = lowered(state.playbackStatus);
        // A status other than playing or paused, including an empty one, is announced as
        // "Stopped", though the track's details still go along.
        info["Player State"] = status == "playing" ? "Playing" : status == "paused" ? "Paused" : "Stopped";
        if (state.title) info["Name"] = *state.title;
        if (!state.artists.empty()) info["Artist"] = joined(state.artists);
        if (state.album) info["Album"] = *state.album;
        // The two times use different units: a length of 215000000 µs is sent as 215000
        // milliseconds, a position of 12500000 µs as 12.5 seconds. Absent values leave their key
        // out.
        if (state.length) info["Duration"] = static_cast<double>(*state.length) / 1000.0;
        if (state.position) info["Playback Position"] = static_cast<double>(*state.position) / 1e6;
        if (state.trackID) info["Track ID"] = *state.trackID;
    }
    notes_->post(playbackNote, info);
}

std::optional<int> MprisAutomation::determine(const std::string& bundleID, const std::string& eventClass,
                                              const std::string& eventID, bool askUserIfNeeded) {
    if (bundleID != MprisScriptHost::bundleID) {
        if (fallback_) return fallback_->determine(bundleID, eventClass, eventID, askUserIfNeeded);
        return std::nullopt;
    }
    // For Spotify the event and the wish to ask the user play no part; the answer depends on
    // whether a player is chosen at this moment.
    return players_->chosen() ? AutomationPermission::allowed : AutomationPermission::notRunning;
}

}  // namespace brevanto
