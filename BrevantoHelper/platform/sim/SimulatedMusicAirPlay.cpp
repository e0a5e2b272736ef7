/*
 * Keeps Music's AirPlay state in the world. Readers get copies made under the lock, so a result
 * does not follow later changes.
 */
#include "platform/sim/SimulatedMusicAirPlay.h"

#include <algorithm>

namespace brevanto {

void SimulatedMusicAirPlay::setDevices(std::vector<SimulatedAirPlayDevice> devices) {
    auto held = world_->lock();
    world_->part<MusicAirPlayState>(held).devices = std::move(devices);
}

std::vector<SimulatedAirPlayDevice> SimulatedMusicAirPlay::devices() const {
    auto held = world_->lock();
    return world_->part<MusicAirPlayState>(held).devices;
}

std::optional<SimulatedAirPlayDevice> SimulatedMusicAirPlay::device(const std::string& name) const {
    // Searches a copy, with the lock already released; if two devices share a name, the first
    // wins.
    for (auto& d : devices()) {
        if (d.name == name) return d;
    }
    return std::nullopt;
}

void SimulatedMusicAirPlay::change(const std::function<void(MusicAirPlayState& state)>& edit) {
    auto held = world_->lock();
    // The edit runs with the lock held, so it must be short and must not keep the reference.
    edit(world_->part<MusicAirPlayState>(held));
}

MusicAirPlayState SimulatedMusicAirPlay::state() const {
    auto held = world_->lock();
    return world_->part<MusicAirPlayState>(held);
}

void seedDemoMusicAirPlay(const SimulatedDesktopPtr& world) {
    // The fifth value is availability, true when left out; here only Den is out of reach.
    SimulatedMusicAirPlay(world).setDevices({
        {"MacBook Pro", "computer", true, 100},
        {"Kitchen", "HomePod", false, 45},
        {"Living Room", "Apple TV", false, 60},
        {"Den", "AirPlay device", false, 30, false},
        {"Studio Buds", "Bluetooth device", false, 50},
    });
}

}  // namespace brevanto
