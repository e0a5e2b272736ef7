#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioHal.h"
#include "platform/Bluetooth.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct BluetoothState {
    struct Paired {
        BluetoothDevice device;
        // What opening its connection answers.
        std::int32_t connectStatus = Bluetooth::success;
        // Whether a connection brings its sound output, after `outputDelay`.
        bool becomesOutput = true;
    };
    std::vector<Paired> paired;
    bool answers = true;  // false: the system gives no list
    Duration outputDelay = milliseconds(500);
    std::vector<std::string> connects;  // every address asked for, in order
    std::map<std::string, AudioObjectID> outputs;  // by device address key
};

// Bluetooth on the simulated desktop. A connection that opens marks the device connected and,
// after the output delay, adds its sound output to the simulated sound system, named after the
// device, with a uid that holds its address ("A1-B2-C3-D4-E5-F6:output").
class SimulatedBluetooth final : public Bluetooth {
public:
    explicit SimulatedBluetooth(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    std::optional<std::vector<BluetoothDevice>> pairedDevices() override;
    std::optional<std::int32_t> openConnection(const std::string& address) override;

    // The simulation's side.
    void pair(const BluetoothDevice& device, std::int32_t connectStatus = success, bool becomesOutput = true);
    void setAnswers(bool answers);
    void setOutputDelay(Duration delay);
    // Ends the connection and takes its output away.
    void disconnect(const std::string& address);
    std::vector<std::string> connects() const;

    // "a1:b2:c3:d4:e5:f6" and "A1-B2-C3-D4-E5-F6" name the same device: "A1-B2-C3-D4-E5-F6".
    static std::string addressKey(const std::string& address);

private:
    SimulatedDesktopPtr world_;
};

// The demo world's paired headphones: two not connected, and a keyboard.
void seedDemoBluetooth(const SimulatedDesktopPtr& world);

}  // namespace brevanto
