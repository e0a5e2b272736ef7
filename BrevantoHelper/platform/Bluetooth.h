#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

// One paired Bluetooth device as the system describes it, read when asked.
struct BluetoothDevice {
    std::uint32_t deviceClassMajor = 0;  // 4: audio and video
    bool connected = false;
    std::optional<std::string> addressString;  // as the system writes it, e.g. "a1-b2-c3-d4-e5-f6"
    std::optional<std::string> name;

    friend bool operator==(const BluetoothDevice&, const BluetoothDevice&) = default;
};

// The system's Bluetooth devices. Blocking (a connection may take seconds): callers run it off
// the main loop. Any thread.
class Bluetooth {
public:
    // The status openConnection() gives for success.
    static constexpr std::int32_t success = 0;
    // A general failure (kIOReturnError), for statuses that have no closer counterpart.
    static constexpr std::int32_t generalError = std::int32_t(0xe00002bc);

    virtual ~Bluetooth() = default;

    // Every paired device; none when the system gives no answer.
    virtual std::optional<std::vector<BluetoothDevice>> pairedDevices() = 0;
    // Opens the connection to the device with that address text and waits for the outcome:
    // `success` or the system's failure status; none when the system knows no device with that
    // address.
    virtual std::optional<std::int32_t> openConnection(const std::string& address) = 0;
};

}  // namespace brevanto
