// The bench: how long each way of reading a player takes on the scripts queue.
#include <algorithm>
#include <charconv>

#include "audio/PlayerScripts.h"

namespace brevanto::audio {

namespace {

constexpr Duration kPause = std::chrono::milliseconds(1500);
// The report's median and maximum are read at fixed places, 2 and 4, and its heading says 5 runs:
// change them together.
constexpr int kRuns = 5;

// Fetches two whole property records and picks each field out of them, instead of asking Music
// field by field. A stopped player returns its state alone, before the current track is asked for.
const std::string kMusicTwoRecords =
    "tell application id \"com.apple.Music\"\n"
    "    set appProps to properties\n"
    "    set stateText to (player state of appProps) as text\n"
    "    if stateText is \"stopped\" then return {stateText}\n"
    "    set trackProps to properties of current track\n"
    "    return {stateText, name of trackProps, artist of trackProps, album of trackProps, duration of trackProps, "
    "player position of appProps, shuffle enabled of appProps, (song repeat of appProps) as text, persistent ID of "
    "trackProps}\n"
    "end tell";

// Takes the track's fields from one record but asks for the player's own values singly. The volume
// stays -1 when Spotify does not give it, so the read goes on, and the duration is divided by 1000
// to come out in seconds.
const std::string kSpotifyFiveEvents =
    "tell application id \"com.spotify.client\"\n"
    "    set stateText to player state as text\n"
    "    if stateText is \"stopped\" then return {stateText}\n"
    "    set trackProps to properties of current track\n"
    "    set ownVolume to -1\n"
    "    try\n"
    "        set ownVolume to sound volume\n"
    "    end try\n"
    "    return {stateText, name of trackProps, artist of trackProps, album of trackProps, (duration of trackProps) / "
    "1000, player position, shuffling, repeating, id of trackProps, ownVolume}\n"
    "end tell";

// Fixed decimals whatever the locale.
std::string fixed(double value, int decimals) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // to_chars writes no terminating zero, so the end comes from its result.
    return std::string(buffer, written.ptr);
}

double milliseconds(Duration elapsed) {
    // Whole seconds and the remainder are converted apart: 1,500,000,000 ns gives 1000.0 + 500.0 =
    // 1500.0 ms.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return static_cast<double>(nanos / 1'000'000'000) * 1000.0 + static_cast<double>(nanos % 1'000'000'000) / 1e6;
}

}  // namespace

const std::string& PlayerScripts::spotifyFiveEventsScript() { return kSpotifyFiveEvents; }

// The state of one bench, shared by its chain of queue jobs: `item` is the row being timed, and
// `times` is emptied before the next row starts.
struct PlayerScripts::BenchRun {
    struct Item {
        std::string label;
        std::string source;
    };
    Player player = Player::music;
    std::vector<Item> items;
    std::size_t item = 0;
    std::vector<double> times;  // of the current item
    std::vector<std::string> lines;
    std::function<void(std::string)> done;
};

// Calls `done` before returning when the player is not running or not allowed; otherwise the
// report comes later, from the last queue job.
void PlayerScripts::runBench(Player player, std::function<void(std::string report)> done) {
    const std::string name(codec::rawValue(player));
    if (!isRunning(player)) {
        done(name + " not running");
        return;
    }
    // Asked directly, past the cache: the bench is about this moment.
    if (automationPermission(*platform_, player, false) != PlayerAccess::allowed) {
        done(name + ": Automation not allowed");
        return;
    }
    const std::string prefix = "tell application id \"" + std::string(bundleID(player)) + "\"";
    auto run = std::make_shared<BenchRun>();
    run->player = player;
    run->done = std::move(done);
    run->lines.push_back("bench " + name + " on the AppleScript queue (5 runs, 1.5 s apart; median / max in ms):");
    const bool music = player == Player::music;
    // The last two rows swap roles by player: recordsScript is the five-event read for Music and
    // the two-record read for Spotify, and this file's own script fills the other row. Both
    // players thus get the same six rows.
    run->items = {
        {"player position (1 event)", prefix + " to player position"},
        {"properties of app (1 event)", prefix + " to get properties"},
        {"properties of current track (1 event)", prefix + " to get properties of current track"},
        {"full read, spike (9 events)", spikeScript(player)},
        {"full read, two records", music ? kMusicTwoRecords : recordsScript(player)},
        {"full read, five events", music ? recordsScript(player) : kSpotifyFiveEvents},
    };
    benchStep(run);
}

// Each timed run is a queue job of its own after a 1.5 s pause, so reads run in between.
void PlayerScripts::benchStep(std::shared_ptr<BenchRun> run) {
    // The job owns the run but not the PlayerScripts: if that is gone when the job starts, the
    // chain ends and `done` is not called.
    std::weak_ptr<PlayerScripts> weak = weak_from_this();
    queue_->postAfter(kPause, [weak, run] {
        auto self = weak.lock();
        if (!self) return;
        const auto& item = run->items[run->item];
        // The clock starts inside the job, so neither the pause nor the wait in the queue is
        // counted.
        const TimePoint start = self->queue_->now();
        // Players reached without scripts have one way to read: each row times that.
        if (self->scripted()) {
            (void)self->run(item.source, run->player);
        } else {
            (void)self->control_->read(run->player);
        }
        run->times.push_back(milliseconds(self->queue_->now() - start));
        if (run->times.size() < static_cast<std::size_t>(kRuns)) {
            self->benchStep(run);
            return;
        }
        // Sorting makes place 2 the median and place 4 the maximum: 30, 10, 50, 20, 40 gives 30.0
        // / 50.0.
        std::sort(run->times.begin(), run->times.end());
        run->lines.push_back("  " + item.label + ": " + fixed(run->times[2], 1) + " / " + fixed(run->times[4], 1));
        run->times.clear();
        // The index moves on only after the row's line is written, as `item` refers to the current
        // row. The last row falls through to the permission check.
        if (++run->item < run->items.size()) {
            self->benchStep(run);
            return;
        }
        // Timed once, with two decimals instead of one; a check that gives no answer shows as "-".
        const TimePoint asked = self->queue_->now();
        const std::optional<PlayerAccess> answer = automationPermission(*self->platform_, run->player, false);
        const double took = milliseconds(self->queue_->now() - asked);
        run->lines.push_back("  permission check: " + fixed(took, 2) + " (" +
                             (answer ? std::string(codec::rawValue(*answer)) : std::string("-")) + ")");
        std::string report;
        for (std::size_t i = 0; i < run->lines.size(); ++i) {
            if (i > 0) report += '\n';
            report += run->lines[i];
        }
        run->done(report);
    });
}

}  // namespace brevanto::audio
