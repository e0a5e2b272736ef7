/*
 * Simulates pairing and connecting, and ties each connection to an output device in the simulated
 * sound system. Opening marks the device connected at once and schedules the output for later;
 * disconnecting clears the mark and removes the output if it has arrived. Addresses are compared
 * by their normalized key, which also indexes the outputs map.
 */
#include "platform/sim/SimulatedBluetooth.h"

#include <algorithm>
#include <cctype>

#include "platform/sim/SimulatedAudio.h"

namespace brevanto {

std::string SimulatedBluetooth::addressKey(const std::string& address) {
    std::string key = address;
    // The cast matters because toupper is undefined for negative char values. "a4:c3" becomes
    // "A4-C3".
    for (char& c : key) c = c == ':' ? '-' : char(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

std::optional<std::vector<BluetoothDevice>> SimulatedBluetooth::pairedDevices() {
    auto held = world_->lock();
    const auto& state = world_->part<BluetoothState>(held);
    if (!state.answers) return std::nullopt;
    std::vector<BluetoothDevice> devices;
    for (const auto& entry : state.paired) devices.push_back(entry.device);
    return devices;
}

std::optional<std::int32_t> SimulatedBluetooth::openConnection(const std::string& address) {
    const std::string key = addressKey(address);
    std::string name;
    Duration delay{};
    {
        auto held = world_->lock();
        auto& state = world_->part<BluetoothState>(held);
        // Logged before the lookup, so unknown addresses and failed attempts also show up in
        // connects().
        state.connects.push_back(address);
        auto it = std::find_if(state.paired.begin(), state.paired.end(), [&](const auto& entry) {
            return entry.device.addressString && addressKey(*entry.device.addressString) == key;
        });
        // An unknown address gives no status at all, while a paired device set to fail gives its
        // own status and stays unconnected.
        if (it == state.paired.end()) return std::nullopt;
        if (it->connectStatus != success) return it->connectStatus;
        // Opening an open connection succeeds and changes nothing.
        if (it->device.connected || !it->becomesOutput) {
            // Nothing is scheduled on this path, so a second open cannot add a second output.
            it->device.connected = true;
            return success;
        }
        it->device.connected = true;
        name = it->device.name.value_or(address);
        delay = state.outputDelay;
    }
    world_->later(delay, [key, name](SimulatedDesktop& world) {
        {
            auto held = world.lock();
            auto& state = world.part<BluetoothState>(held);
            const bool stillConnected = std::any_of(state.paired.begin(), state.paired.end(), [&](const auto& entry) {
                return entry.device.connected && entry.device.addressString &&
                       addressKey(*entry.device.addressString) == key;
            });
            // The world may have changed during the delay. With 500 ms, an open at 0, a disconnect
            // at 100 and an open at 200 leave two callbacks: the one at 500 adds the output, the
            // one at 700 finds it and stops.
            if (!stillConnected || state.outputs.count(key)) return;
        }
        SimulatedAudio audio(world.shared_from_this());
        const AudioObjectID id =
            audio.addDevice(SimulatedAudioDevice::output(name, key + ":output", fourCC("blue"), 0.5f));
        auto held = world.lock();
        world.part<BluetoothState>(held).outputs[key] = id;
    });
    return success;
}

void SimulatedBluetooth::pair(const BluetoothDevice& device, std::int32_t connectStatus, bool becomesOutput) {
    auto held = world_->lock();
    world_->part<BluetoothState>(held).paired.push_back({device, connectStatus, becomesOutput});
}

void SimulatedBluetooth::setAnswers(bool answers) {
    auto held = world_->lock();
    world_->part<BluetoothState>(held).answers = answers;
}

void SimulatedBluetooth::setOutputDelay(Duration delay) {
    auto held = world_->lock();
    world_->part<BluetoothState>(held).outputDelay = delay;
}

void SimulatedBluetooth::disconnect(const std::string& address) {
    const std::string key = addressKey(address);
    // The id is taken out under the lock and the audio device removed after its release. It stays
    // empty if the output has not arrived yet, and the pending callback then sees the device
    // unconnected.
    std::optional<AudioObjectID> output;
    {
        auto held = world_->lock();
        auto& state = world_->part<BluetoothState>(held);
        for (auto& entry : state.paired) {
            if (entry.device.addressString && addressKey(*entry.device.addressString) == key) {
                entry.device.connected = false;
            }
        }
        if (auto it = state.outputs.find(key); it != state.outputs.end()) {
            output = it->second;
            state.outputs.erase(it);
        }
    }
    if (output) SimulatedAudio(world_).removeDevice(*output);
}

std::vector<std::string> SimulatedBluetooth::connects() const {
    auto held = world_->lock();
    return world_->part<BluetoothState>(held).connects;
}

void seedDemoBluetooth(const SimulatedDesktopPtr& world) {
    SimulatedBluetooth bluetooth(world);
    bluetooth.pair({4, false, "a4-c3-f0-12-34-56", "Studio Buds"});
    bluetooth.pair({4, false, "58-d3-49-ab-cd-ef", "AirPods Pro"});
    bluetooth.pair({5, false, "00-1f-20-aa-bb-cc", "Magic Keyboard"});
}

}  // namespace brevanto
