#pragma once

// Music's AirPlay routing: the reading of Music's route, its speakers and the paired
// headphones; the route changes the phones ask for; Music's restart; and the wait for
// connected headphones to become the output.
//
// Everything here runs on the main loop; Music's scripts wait on the player scripts queue and
// the Bluetooth scan on the background pool. Readings and route changes interleave, so the
// epoch, the change counter and the wish keep a reading from storing a route that a change in
// flight is about to replace.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ports/AirPlayBrowser.h"
#include "core/ports/AudioControl.h"
#include "core/ports/NowPlayingEngine.h"
#include "core/ports/PlayerScripts.h"
#include "core/ports/SoundMeter.h"
#include "runtime/Executor.h"

namespace brevanto {

class BackgroundPool;

class MusicRouting : public std::enable_shared_from_this<MusicRouting> {
public:
    // The speakers a route change asked for, trusted over readings until `until`.
    struct RouteWish {
        std::set<std::string> speakers;
        TimePoint until;
        std::int64_t id = 0;
    };
    using RouteStep = std::function<void(ErrorCompletion done)>;
    // (speaker name, volume 0...1) to bring back after a Music restart.
    using RestoreList = PlayerScripts::RestoreList;

    // What the routing needs to know of, and tell, the helper around it. Each may be called
    // after the helper is gone, and then answers no phone, awake, and does nothing.
    struct Hooks {
        // Readings are made only while a phone is connected.
        std::function<bool()> anyPhone;
        // The timer reads nothing while the Mac sleeps.
        std::function<bool()> asleep;
        // The stored route or speakers changed.
        std::function<void()> pushAudio;
        // The one meter stop: clears the flag, stops, logs.
        std::function<void()> stopMeter;
    };

    struct Parts {
        MainLoopPtr mainLoop;
        std::shared_ptr<AudioControl> audio;
        std::shared_ptr<NowPlayingEngine> nowPlaying;
        std::shared_ptr<SoundMeter> meter;
        std::shared_ptr<AirPlayBrowser> network;
        // Where the Bluetooth scan runs; unset: a one-thread pool of its own.
        std::shared_ptr<BackgroundPool> pool;
    };

    MusicRouting(Parts parts, Hooks hooks);
    ~MusicRouting();
    MusicRouting(const MusicRouting&) = delete;
    MusicRouting& operator=(const MusicRouting&) = delete;

    // Starts browsing the network and the 2 s reading timer.
    void start(LogLine networkLog);
    // Cancels the timer; work under way still ends.
    void stop();
    bool isTicking() const { return timer_ != 0; }
    // The timer's work: starts a reading unless one is under way or the Mac sleeps.
    void tick();
    bool isReading() const { return reading_; }

    // One reading: Music's route and speakers, then the paired headphones; stored and pushed
    // unless a route change overlapped it or a fresh wish disagrees. `done` on the loop.
    void read(std::function<void()> done);
    // Music's speakers with their stuck and unreachable verdicts; updates the two timers.
    std::optional<std::vector<AirPlaySpeaker>> speakerStatus(
        const std::optional<std::vector<PlayerScripts::MusicSpeakerReading>>& readings);

    // A route change to `targets` made by `step`: the wish holds at once, the stored route
    // follows when the step succeeds.
    void change(std::vector<std::string> targets, RouteStep step, ErrorCompletion done);
    void backToMac(ErrorCompletion done);
    // What the speaker set starts from: the wish, else the selected speakers.
    std::vector<std::string> wantedSpeakers() const;
    // Whether one speaker can join or leave alone: no change under way, and Music's route
    // already has the Mac listening as `keepMac` asks.
    bool canSwitchAlone(bool keepMac) const;

    // Shown at once; the next reading replaces them.
    void showVolume(float volume);
    void showMuted(bool muted);
    void showSpeakerVolume(const std::string& name, float volume);

    // One Music restart at a time: false while one runs; else the restart counts as begun.
    bool beginRestart();
    bool isRestarting() const { return restarting_; }
    // Restarts Music playing to `speakers`; repair after stuck speakers, revive to reach a lost one.
    void repair(RestoreList speakers, bool keepMac);
    void revive(RestoreList speakers, bool keepMac);
    // What a revive brings back: the selected speakers with their volumes, then the lost one
    // unless it is among them (at 0.4 when its own volume is 0.02 or less).
    static RestoreList reviveList(const std::vector<AirPlaySpeaker>& speakers, const AirPlaySpeaker& lost);

    // Polls the outputs every 250 ms (40 times) for the headphones at `address`, then makes
    // them the output and brings Music back to the Mac.
    void awaitHeadphonesOutput(const std::string& address);
    // The name the headphones at `address` were listed with; the address when not listed.
    std::string headphonesName(const std::string& address) const;

    // Music's route when the phone's volume controls drive it: not while Spotify plays.
    std::optional<MusicAirPlay> routeForAudio() const;
    bool isOnSpeakers() const;
    void setMeterSource(bool airPlayOnly);
    static std::string describe(const MusicAirPlay& route);

    // What is stored, as the phones are told it.
    const std::optional<MusicAirPlay>& route() const { return route_; }
    const std::optional<std::vector<AirPlaySpeaker>>& speakers() const { return speakers_; }
    const std::optional<std::vector<Headphones>>& headphones() const { return headphones_; }
    const std::optional<RouteWish>& wish() const { return wish_; }
    std::int64_t changesUnderWay() const { return changing_; }
    std::int64_t epoch() const { return epoch_; }
    // Since when each speaker has looked stuck, and each one Music lost has been on the network.
    const std::map<std::string, TimePoint>& unreachableSince() const { return unreachableSince_; }
    const std::map<std::string, TimePoint>& revivableSince() const { return revivableSince_; }
    const AirPlayBrowser& network() const { return *parts_.network; }

private:
    // The end of a reading, back on the loop: the drop and wish rules, then store and push.
    void store(std::int64_t epoch, std::optional<MusicAirPlay> route,
               std::optional<std::vector<AirPlaySpeaker>> speakers, std::vector<Headphones> list);
    void restart(RestoreList speakers, bool keepMac, bool revive);
    void checkHeadphonesOutput(std::string address, std::string key, int check);
    bool anyPhone() const { return hooks_.anyPhone && hooks_.anyPhone(); }
    void pushAudio() const {
        if (hooks_.pushAudio) hooks_.pushAudio();
    }

    Parts parts_;
    Hooks hooks_;
    std::optional<MusicAirPlay> route_;
    std::optional<std::vector<AirPlaySpeaker>> speakers_;
    std::optional<std::vector<Headphones>> headphones_;
    TimerID timer_ = 0;  // 0: none
    std::int64_t changing_ = 0;
    std::int64_t epoch_ = 0;
    std::optional<RouteWish> wish_;
    bool reading_ = false;
    std::map<std::string, TimePoint> unreachableSince_;
    std::map<std::string, TimePoint> revivableSince_;
    bool restarting_ = false;
};

}  // namespace brevanto
