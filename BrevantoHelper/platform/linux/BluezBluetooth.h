#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bluetooth.h"

namespace brevanto {

// Bluetooth through BlueZ on the system bus: the paired devices of org.bluez's object manager,
// and Device1.Connect. Each call opens its own bus connection, so any thread may call and a
// restarted bluetoothd is simply found again.
//
// BlueZ answers with D-Bus error names where IOBluetooth gives an IOReturn status; the names
// map to the nearest IOReturn code so failures keep the same shape for phones.
class BluezBluetooth final : public Bluetooth {
public:
    // The system bus, or the bus at `busAddress` (a private one in tests). None when BlueZ is
    // neither running there nor startable by the bus.
    static std::shared_ptr<BluezBluetooth> connect(std::string busAddress = {});

    std::optional<std::vector<BluetoothDevice>> pairedDevices() override;
    std::optional<std::int32_t> openConnection(const std::string& address) override;

    // For the start line: "BlueZ".
    std::string describe() const { return "BlueZ"; }

    // The IOReturn code for a D-Bus error name of Device1.Connect.
    static std::int32_t statusForError(const std::string& errorName);
    // The major device class of a Class of Device value; 0 without one, and then an "audio-"
    // icon stands for the audio class (Bluetooth LE headphones have no Class).
    static std::uint32_t majorClass(std::optional<std::uint32_t> classOfDevice, const std::string& icon);

    explicit BluezBluetooth(std::string busAddress) : busAddress_(std::move(busAddress)) {}

private:
    struct Found {
        std::string path;
        BluetoothDevice device;
    };
    // Every Device1 object that is paired; none when the bus or BlueZ gives no answer.
    std::optional<std::vector<Found>> paired();

    std::string busAddress_;
};

}  // namespace brevanto
