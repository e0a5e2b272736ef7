/*
 * Gives a simulated world installed apps, an optional call and a running soundtrack.
 * bringDemoToLife does the seeding first and then starts a repeating main-loop job. On each tick
 * that job moves the track queue on, works out from the world's clock how many frames are due, and
 * synthesizes them block by block for the simulated audio. The sound depends on nothing but the
 * frame number, so consecutive blocks join without a seam and no synthesizer state is carried
 * between ticks.
 */
#include "platform/sim/SimulatedDemo.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/AudioHal.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedCallApps.h"
#include "platform/sim/SimulatedPlayers.h"

namespace brevanto {

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 512;
// 20 ms is 960 frames at 48 kHz, so a tick that comes on time hands over one or two blocks of 512.
constexpr auto kTick = milliseconds(20);
// After a stall the sound starts again from now rather than catching up in one burst.
constexpr std::uint64_t kLongestCatchUp = 8 * kBlock;

struct DemoApp {
    const char* path;
    const char* bundleID;
    const char* name;
};

constexpr DemoApp kDemoApps[] = {
    {"Applications/Safari.app", "com.apple.Safari", "Safari"},
    {"Applications/Spotify.app", simplayers::spotify, "Spotify"},
    {"Applications/Microsoft Teams.app", "com.microsoft.teams2", "Microsoft Teams"},
    {"Applications/zoom.us.app", "us.zoom.xos", "zoom.us"},
    {"Applications/Google Chrome.app", "com.google.Chrome", "Google Chrome"},
    {"Applications/Utilities/Activity Monitor.app", "com.apple.ActivityMonitor", "Activity Monitor"},
    {"System/Applications/Music.app", simplayers::music, "Music"},
    {"System/Applications/Notes.app", "com.apple.Notes", "Notes"},
    {"System/Applications/TextEdit.app", "com.apple.TextEdit", "TextEdit"},
    {"System/Applications/Calendar.app", "com.apple.iCal", "Calendar"},
    {"System/Applications/FaceTime.app", "com.apple.FaceTime", "FaceTime"},
    {"System/Applications/Utilities/Terminal.app", "com.apple.Terminal", "Terminal"},
};

// A decaying 60 Hz thump, as a kick drum gives the meter's bass.
float kick(double since) {
    // At 30 ms the envelope is down to exp(-3), about 5 percent, so the cut leaves only a small
    // step.
    if (since < 0 || since >= 0.030) return 0;
    return 0.8f * float(std::exp(-since / 0.010) * std::sin(2.0 * std::numbers::pi * 60.0 * since));
}

// Noise that is the same at every run, from a frame's number.
float hiss(std::uint64_t frame) {
    std::uint32_t x = std::uint32_t(frame * 2654435761u) ^ 0x9E3779B9u;
    x ^= x >> 16;
    x *= 0x45D9F3Bu;
    x ^= x >> 16;
    // The low 16 bits map to -1 up to just under 1: 0 gives -1, 32768 gives 0.
    return float(x & 0xFFFF) / 32768.0f - 1.0f;
}

void nextTrackAtItsEnd(SimulatedPlayers& players, TimePoint now) {
    const SimulatedPlayer music = players.player(simplayers::music);
    const auto* track = music.track();
    // A track whose duration is zero or less never counts as ended, so it does not skip on at
    // every tick.
    if (music.state != "playing" || !track || track->duration <= 0 || music.positionNow(now) < track->duration) return;
    players.change(simplayers::music, [](SimulatedPlayer& p) {
        // An empty queue has to leave before the modulo, which would divide by zero. The last
        // track wraps to the first: with three tracks, current 2 becomes (2 + 1) % 3 = 0.
        if (p.queue.empty()) return;
        p.current = (p.current + 1) % p.queue.size();
        p.position = 0;
    });
}

// One block of the demo's sound: `frames` interleaved stereo frames from frame `first` on.
std::vector<float> demoSound(std::uint64_t first, std::size_t frames) {
    std::vector<float> samples(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint64_t frame = first + i;
        const double t = double(frame) / kRate;
        // A kick on every beat of 120 a minute, a hi-hat between them.
        const double beat = std::fmod(t, 0.5);
        // The same half-second cycle moved by a quarter second: at t = 0.25 this is 0 while beat
        // is 0.25, so the hi-hat never overlaps the 30 ms kick.
        const double offBeat = std::fmod(t + 0.25, 0.5);
        const float drums = kick(beat) + (offBeat < 0.02 ? 0.08f * float(std::exp(-offBeat / 0.004)) * hiss(frame) : 0.0f);
        // A soft A minor chord that swells once every two seconds, a little wider on the right.
        const float swell = 0.75f + 0.25f * float(std::sin(2.0 * std::numbers::pi * 0.5 * t));
        const auto tone = [t](double hz) { return float(std::sin(2.0 * std::numbers::pi * hz * t)); };
        const float low = 0.05f * swell * (tone(220.0) + tone(261.63));
        const float high = 0.04f * swell * tone(329.63);
        // Stays within -1 to 1 without a limiter: the kick is below 0.8, and at full swell the
        // chord adds at most 0.1 + 0.04.
        samples[2 * i] = drums + low + 0.6f * high;
        samples[2 * i + 1] = drums + low + high;
    }
    return samples;
}

}  // namespace

void seedDemoApps(const SimulatedDesktopPtr& world, const std::filesystem::path& root) {
    SimulatedAppCatalog catalog(world);
    catalog.setRoot(root);
    for (const DemoApp& app : kDemoApps) catalog.installBundle(app.path, app.bundleID, app.name);
}

bool seedDemoCall(const SimulatedDesktopPtr& world, const std::string& app) {
    SimulatedCallApps calls(world);
    SimulatedCall call;
    std::string processID;
    if (app == "teams") {
        call = calls.launchTeams();
        processID = "com.microsoft.teams2";
    } else if (app == "zoom") {
        call = calls.launchZoom();
        processID = "us.zoom.xos";
    } else if (app == "meet") {
        call = calls.launchMeet();
        // The microphone is taken under the browser's helper process, not under the app's own
        // com.google.Chrome.
        processID = "com.google.Chrome.helper";
    } else {
        return false;
    }
    SimulatedAudio audio(world);
    // The default input has to be in the world before this runs; without one, joinAudio gets
    // device 0.
    const auto microphone = audio.uint32Value(audiohal::systemObject, audiohal::kDefaultInput).value_or(0);
    calls.joinAudio(call, microphone, processID);
    return true;
}

void playDemoSound(const SimulatedDesktopPtr& world) {
    struct Playhead {
        TimePoint start;
        std::uint64_t frames = 0;
    };
    // The lambda is not mutable, so its captures are const; the frame count that must last from
    // tick to tick lives behind a pointer.
    auto playhead = std::make_shared<Playhead>();
    playhead->start = world->now();
    // The world holds the runtime whose main loop holds this job, so a strong pointer here would
    // keep the world alive through its own loop.
    std::weak_ptr<SimulatedDesktop> weak = world;
    world->runtime().mainLoop->every(kTick, [weak, playhead] {
        auto world = weak.lock();
        if (!world) return;
        SimulatedPlayers players(world);
        nextTrackAtItsEnd(players, world->now());
        // Counted from the start rather than added up tick by tick, so rounding and late ticks do
        // not build up drift.
        const auto due = std::uint64_t(toSeconds(world->now() - playhead->start) * kRate);
        // With the playhead at 0 and 48000 frames due after a one-second stall, it jumps to 43904
        // and only the last 4096 frames, eight blocks, are handled.
        if (due > playhead->frames + kLongestCatchUp) playhead->frames = due - kLongestCatchUp;
        SimulatedAudio audio(world);
        // Sound only while Music plays and the meter listens.
        bool listened = false;
        for (const auto& [id, proc] : audio.capture().procs) listened = listened || proc.started;
        const bool playing = listened && players.player(simplayers::music).state == "playing";
        // A remainder shorter than a block waits for the next tick. The playhead also moves on in
        // silence, so resumed music starts at the current time with no backlog to play.
        while (playhead->frames + kBlock <= due) {
            if (playing) audio.play(demoSound(playhead->frames, kBlock), 2);
            playhead->frames += kBlock;
        }
    });
}

// An unknown call name only makes seedDemoCall return false, which is not passed on; the sound
// starts all the same.
void bringDemoToLife(const SimulatedDesktopPtr& world, const DemoLife& life) {
    if (!life.appsRoot.empty()) seedDemoApps(world, life.appsRoot);
    if (!life.call.empty()) seedDemoCall(world, life.call);
    playDemoSound(world);
}

}  // namespace brevanto
