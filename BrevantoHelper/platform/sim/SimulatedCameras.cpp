/*
 * Serves camera properties from a table in the world's CameraState, using the audio property
 * types. Cameras are objects in that table, and the system object's device list names them; adding
 * and removing must change both together. Reads consult a second map of injected errors, which
 * failRead fills, so a property can exist and still fail to read. Each public method takes the
 * world's lock for its whole run.
 */
#include "platform/sim/SimulatedCameras.h"

#include <algorithm>

namespace brevanto {

using namespace audiohal;

namespace {

OSStatus readError(const CameraState& state, AudioObjectID object, const AudioPropertyAddress& a) {
    auto error = state.readErrors.find({object, a});
    return error == state.readErrors.end() ? noErr : error->second;
}

// Returns a reference into the table, so callers edit the list in place. The constructor stores a
// vector under this key; std::get would throw if it held another type.
std::vector<std::uint32_t>& cameraList(CameraState& state) {
    return std::get<std::vector<std::uint32_t>>(state.table.objects[systemObject][kDevices].value);
}

}  // namespace

CameraState::CameraState() { table.objects[systemObject][kDevices] = {std::vector<std::uint32_t>{}, false}; }

// Injected errors are not consulted: a property set to fail still counts as present.
bool SimulatedCameras::hasProperty(AudioObjectID object, const AudioPropertyAddress& a) {
    auto held = world_->lock();
    return world_->part<CameraState>(held).table.has(object, a);
}

OSStatus SimulatedCameras::getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& a,
                                               std::uint32_t& size) {
    auto held = world_->lock();
    const auto& state = world_->part<CameraState>(held);
    std::uint32_t found = 0;
    // The table's own error wins over an injected one, and the caller's size is written only on
    // success.
    if (const OSStatus status = state.table.dataSize(object, a, found); status != noErr) return status;
    if (const OSStatus error = readError(state, object, a); error != noErr) return error;
    size = found;
    return noErr;
}

OSStatus SimulatedCameras::getPropertyData(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t& size,
                                           void* data) {
    auto held = world_->lock();
    const auto& state = world_->part<CameraState>(held);
    // An injected error applies only to a property that exists; otherwise the table gives its own
    // answer for the missing one.
    if (state.table.has(object, a)) {
        if (const OSStatus error = readError(state, object, a); error != noErr) return error;
    }
    return state.table.data(object, a, size, data);
}

OSStatus SimulatedCameras::getStringProperty(AudioObjectID object, const AudioPropertyAddress& a,
                                             std::optional<std::string>& value) {
    auto held = world_->lock();
    const auto& state = world_->part<CameraState>(held);
    if (state.table.has(object, a)) {
        if (const OSStatus error = readError(state, object, a); error != noErr) return error;
    }
    return state.table.text(object, a, value);
}

AudioObjectID SimulatedCameras::addCamera(std::optional<std::string> name, bool running) {
    auto held = world_->lock();
    auto& state = world_->part<CameraState>(held);
    // The counter only grows here, so a removed camera's id is not handed out again.
    const AudioObjectID id = state.nextID++;
    auto& properties = state.table.objects[id];
    properties[address(runningSomewhere)] = {std::uint32_t(running ? 1 : 0), false};
    // A camera without a name gets no name property at all, rather than an empty one.
    if (name) properties[address(audiohal::name)] = {std::optional<std::string>(std::move(name)), false};
    cameraList(state).push_back(id);
    return id;
}

void SimulatedCameras::removeCamera(AudioObjectID camera) {
    auto held = world_->lock();
    auto& state = world_->part<CameraState>(held);
    // The system object is refused because it holds the device list. An unknown id erases nothing
    // and leaves the list alone.
    if (camera == systemObject || state.table.objects.erase(camera) == 0) return;
    std::erase(cameraList(state), camera);
}

void SimulatedCameras::setRunning(AudioObjectID camera, bool running) {
    auto held = world_->lock();
    auto& objects = world_->part<CameraState>(held).table.objects;
    // The lookup keeps an unknown id from creating a new object through the map's index operator.
    if (auto found = objects.find(camera); found != objects.end() && camera != systemObject) {
        found->second[address(runningSomewhere)] = {std::uint32_t(running ? 1 : 0), false};
    }
}

void SimulatedCameras::failRead(AudioObjectID object, const AudioPropertyAddress& a, OSStatus status) {
    auto held = world_->lock();
    auto& errors = world_->part<CameraState>(held).readErrors;
    // Passing noErr lifts an earlier failure, and the stored value can be read again.
    if (status == noErr) {
        errors.erase({object, a});
    } else {
        errors[{object, a}] = status;
    }
}

}  // namespace brevanto
