#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/AudioPropertyTable.h"
#include "platform/CameraHal.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct CameraState {
    CameraState();

    AudioPropertyTable table;
    AudioObjectID nextID = 2;
    std::map<std::pair<AudioObjectID, AudioPropertyAddress>, OSStatus> readErrors;
};

// The cameras of the simulated desktop, on the sound system's property table.
class SimulatedCameras final : public CameraHal {
public:
    explicit SimulatedCameras(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                 std::uint32_t& size) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                             void* data) override;
    OSStatus getStringProperty(AudioObjectID object, const AudioPropertyAddress& address,
                               std::optional<std::string>& value) override;

    // The simulation's side. A camera without a name lacks the property.
    AudioObjectID addCamera(std::optional<std::string> name, bool running = false);
    void removeCamera(AudioObjectID camera);
    void setRunning(AudioObjectID camera, bool running);
    // A status for every read of one property; 0 removes it.
    void failRead(AudioObjectID object, const AudioPropertyAddress& address, OSStatus status);

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
