#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedPlayers.h"

namespace brevanto {

// One device in Music's AirPlay list: the Mac itself (kind "computer"), an AirPlay speaker, or
// a Bluetooth device.
struct SimulatedAirPlayDevice {
    SimulatedAirPlayDevice(std::string name, std::string kind, bool selected, int volume, bool available = true)
        : name(std::move(name)), kind(std::move(kind)), selected(selected), volume(volume), available(available) {}

    std::string name;
    std::string kind = "AirPlay device";  // "computer", "HomePod", "Apple TV", "Bluetooth device" ...
    bool selected = false;
    int volume = 50;  // 0...100
    bool available = true;
    // After Music starts again: whether Music reaches it, from the relaunch delay on.
    bool comesBack = true;
    std::optional<TimePoint> availableAt;  // while coming back

    friend bool operator==(const SimulatedAirPlayDevice&, const SimulatedAirPlayDevice&) = default;
};

// Music's AirPlay side. Music's own volume is its player's sound volume.
struct MusicAirPlayState {
    std::vector<SimulatedAirPlayDevice> devices;
    bool mute = false;
    std::string playlistID = "7D4C2B1A0F9E8D7C";  // the current playlist's persistent ID
    Duration quitTime = milliseconds(1500);  // from the quit script to the end of the process
    bool quitHangs = false;                   // the quit never ends the process
    Duration reachAfterLaunch = seconds(2);  // how long a relaunched Music takes to reach speakers
    bool resumeRefused = false;               // the resume leaves Music not playing
    std::int32_t pid = 0;                     // the Music process the devices belong to
};

// The simulation's handles on Music's AirPlay side.
class SimulatedMusicAirPlay {
public:
    explicit SimulatedMusicAirPlay(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    void setDevices(std::vector<SimulatedAirPlayDevice> devices);
    std::vector<SimulatedAirPlayDevice> devices() const;
    std::optional<SimulatedAirPlayDevice> device(const std::string& name) const;
    // Changes the state under the world's lock.
    void change(const std::function<void(MusicAirPlayState& state)>& edit);
    MusicAirPlayState state() const;

private:
    SimulatedDesktopPtr world_;
};

// The demo world's devices: the Mac, two speakers, one that Music cannot reach, headphones.
void seedDemoMusicAirPlay(const SimulatedDesktopPtr& world);

}  // namespace brevanto
