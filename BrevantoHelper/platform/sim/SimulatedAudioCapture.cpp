// The level meter's side of the simulated sound system: process taps, the private aggregate
// device that shows in the device list while it exists, IO procs, and the sound a test plays.
#include <cstring>
#include <unistd.h>

#include "platform/sim/SimulatedAudio.h"

namespace brevanto {

using namespace audiohal;

namespace {

// The status set by failCall() for this call, or noErr when there is no entry. It takes no lock
// itself: the caller holds the world's lock for as long as it uses the capture state.
OSStatus failure(const AudioCaptureState& capture, SimulatedAudioCall call) {
    auto found = capture.errors.find(call);
    return found == capture.errors.end() ? noErr : found->second;
}

// Looks at the procs of all devices, since the answer feeds processIsRunning, one value for the
// helper's whole process.
bool anyStarted(const AudioCaptureState& capture) {
    for (const auto& [id, proc] : capture.procs) {
        if (proc.started) return true;
    }
    return false;
}

}  // namespace

OSStatus SimulatedAudio::getQualifiedPropertyData(AudioObjectID object, const AudioPropertyAddress& a,
                                                  std::uint32_t qualifierSize, const void* qualifier,
                                                  std::uint32_t& size, void* data) {
    // Only the pid lookup uses the qualifier; any other selector is read as a plain property and
    // the qualifier is ignored.
    if (a.selector != translatePIDToProcess) return getPropertyData(object, a, size, data);
    if (object != systemObject) return badObject;
    // The pid comes in and the object ID goes out through raw memory, so both sizes and both
    // pointers are checked before either memcpy. The qualifier must be exactly 4 bytes; the output
    // buffer may be larger than needed.
    if (qualifierSize != sizeof(std::uint32_t) || !qualifier || size < sizeof(AudioObjectID) || !data) {
        return badPropertySize;
    }
    auto held = world_->lock();
    const auto& state = world_->part<AudioHalState>(held);
    if (const OSStatus error = readError(state, object, a); error != noErr) return error;
    std::uint32_t pid = 0;
    std::memcpy(&pid, qualifier, sizeof(pid));
    // Stays 0 when no process object has this pid. That is still a successful read, so a caller
    // has to test the object as well as the status.
    AudioObjectID found = 0;
    // The helper's own pid is answered before the table is searched, and the loop skips
    // ownProcessObject, so what the table holds for that object can't affect the result.
    if (pid == std::uint32_t(::getpid())) {
        found = ownProcessObject;
    } else {
        for (const auto& [id, properties] : state.table.objects) {
            auto property = properties.find(address(processPID));
            if (id != ownProcessObject && property != properties.end() &&
                property->second.value == AudioPropertyValue(pid)) {
                found = id;
                break;
            }
        }
    }
    std::memcpy(data, &found, sizeof(found));
    // Reports the bytes written, which may be fewer than the caller offered.
    size = sizeof(found);
    return noErr;
}

// A tap lives in two places: its properties in the object table, where ordinary reads find them,
// and its description in the capture state. Both are filled under one lock, and
// destroyProcessTap() removes both. A forced failure returns before an ID is used up.
OSStatus SimulatedAudio::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
    auto held = world_->lock();
    auto& capture = world_->part<AudioCaptureState>(held);
    if (const OSStatus error = failure(capture, SimulatedAudioCall::createTap); error != noErr) {
        tap = 0;
        return error;
    }
    auto& state = world_->part<AudioHalState>(held);
    tap = state.nextID++;
    auto& properties = state.table.objects[tap];
    properties[address(name)] = {std::optional<std::string>(description.name), false};
    if (capture.tapHasUID) properties[address(tapUID)] = {std::optional<std::string>(description.uuid), false};
    // The format is copied from the settings at creation, so a later setTapFormat() affects new
    // taps only. When it is switched off the property is absent, not zero.
    if (capture.tapHasFormat) {
        AudioStreamBasicDescription format;
        format.sampleRate = capture.tapSampleRate;
        format.formatID = fourCC("lpcm");
        format.channelsPerFrame = capture.tapChannels;
        format.bitsPerChannel = 32;
        // Interleaved 32-bit samples: a frame holds one 4-byte sample per channel, so 2 channels
        // give 8 bytes per frame. With one frame per packet, a packet is 8 bytes too.
        format.bytesPerFrame = 4 * capture.tapChannels;
        format.bytesPerPacket = format.bytesPerFrame;
        format.framesPerPacket = 1;
        std::vector<std::uint8_t> bytes(sizeof(format));
        std::memcpy(bytes.data(), &format, sizeof(format));
        properties[address(tapFormat)] = {std::move(bytes), false};
    }
    capture.taps[tap] = description;
    return noErr;
}

OSStatus SimulatedAudio::destroyProcessTap(AudioObjectID tap) {
    auto held = world_->lock();
    auto& capture = world_->part<AudioCaptureState>(held);
    if (capture.taps.count(tap) == 0) return badObject;
    // Checked before anything is erased, so after a forced failure the tap still exists and can be
    // destroyed later.
    if (const OSStatus error = failure(capture, SimulatedAudioCall::destroyTap); error != noErr) return error;
    capture.taps.erase(tap);
    world_->part<AudioHalState>(held).table.objects.erase(tap);
    return noErr;
}

// Creates an ordinary device through addDevice() and then records it as an aggregate. The lock is
// released around addDevice() and taken again for the record. createIOProcID() accepts a device
// only once that record is there.
OSStatus SimulatedAudio::createAggregateDevice(const AggregateDeviceDescription& description,
                                               AudioObjectID& device) {
    {
        auto held = world_->lock();
        if (const OSStatus error = failure(world_->part<AudioCaptureState>(held), SimulatedAudioCall::createAggregate);
            error != noErr) {
            device = 0;
            return error;
        }
    }
    SimulatedAudioDevice aggregate;
    aggregate.name = description.name;
    aggregate.uid = description.uid;
    aggregate.transport = fourCC("aggr");
    aggregate.inputs = true;
    device = addDevice(aggregate);
    auto held = world_->lock();
    world_->part<AudioCaptureState>(held).aggregates[device] = description;
    return noErr;
}

OSStatus SimulatedAudio::destroyAggregateDevice(AudioObjectID device) {
    {
        auto held = world_->lock();
        auto& capture = world_->part<AudioCaptureState>(held);
        const auto& state = world_->part<AudioHalState>(held);
        if (device == systemObject || state.table.objects.count(device) == 0) return badObject;
        if (const OSStatus error = failure(capture, SimulatedAudioCall::destroyAggregate); error != noErr) {
            return error;
        }
        capture.aggregates.erase(device);
        // The device's procs go with it, even started ones. This has to come before anyStarted()
        // below: if the only started proc was on this device, processIsRunning then becomes 0.
        std::erase_if(capture.procs, [device](const auto& entry) { return entry.second.device == device; });
        world_->part<AudioHalState>(held).table.objects[ownProcessObject][address(processIsRunning)].value =
            std::uint32_t(anyStarted(capture) ? 1 : 0);
    }
    removeDevice(device);
    return noErr;
}

OSStatus SimulatedAudio::createIOProcID(AudioObjectID device, ExecutorPtr queue, AudioIOBlock block,
                                        AudioIOProcID& proc) {
    auto held = world_->lock();
    auto& capture = world_->part<AudioCaptureState>(held);
    // Cleared first, so every failing return leaves the caller with 0 and not an old ID.
    proc = 0;
    if (capture.aggregates.count(device) == 0) return badObject;
    if (!queue || !block) return illegalOperation;
    if (const OSStatus error = failure(capture, SimulatedAudioCall::createIOProc); error != noErr) return error;
    // Success with proc still 0: lets a test check that the caller looks at the ID and not just
    // the status.
    if (capture.procWithoutID) return noErr;
    proc = capture.nextProc++;
    // The block is held by a shared pointer so that play() can take it out under the lock and run
    // it later, even if the proc has been destroyed by then. A new proc is stopped until
    // startDevice().
    capture.procs[proc] = {device, std::move(queue), std::make_shared<const AudioIOBlock>(std::move(block)), false};
    return noErr;
}

OSStatus SimulatedAudio::destroyIOProcID(AudioObjectID device, AudioIOProcID proc) {
    auto held = world_->lock();
    auto& capture = world_->part<AudioCaptureState>(held);
    auto found = capture.procs.find(proc);
    // A proc is known only together with its own device; a valid ID with another device is
    // refused. startDevice() and stopDevice() keep the same rule.
    if (found == capture.procs.end() || found->second.device != device) return badObject;
    if (const OSStatus error = failure(capture, SimulatedAudioCall::destroyIOProc); error != noErr) return error;
    capture.procs.erase(found);
    // Worked out again after the erase, because a proc may be destroyed while still started.
    world_->part<AudioHalState>(held).table.objects[ownProcessObject][address(processIsRunning)].value =
        std::uint32_t(anyStarted(capture) ? 1 : 0);
    return noErr;
}

OSStatus SimulatedAudio::startDevice(AudioObjectID device, AudioIOProcID proc) {
    Due due;
    OSStatus status = noErr;
    {
        auto held = world_->lock();
        auto& capture = world_->part<AudioCaptureState>(held);
        auto found = capture.procs.find(proc);
        if (found == capture.procs.end() || found->second.device != device) return badObject;
        if (const OSStatus error = failure(capture, SimulatedAudioCall::startDevice); error != noErr) return error;
        found->second.started = true;
        auto& state = world_->part<AudioHalState>(held);
        state.table.objects[ownProcessObject][address(processIsRunning)].value = std::uint32_t(1);
        // Adds listeners only when the value changes, so starting a device that already runs
        // notifies nobody.
        change(state, device, address(runningSomewhere), std::uint32_t(1), due);
    }
    // Run after the block above has released the lock, as change() requires.
    AudioListenerList::run(due);
    return status;
}

OSStatus SimulatedAudio::stopDevice(AudioObjectID device, AudioIOProcID proc) {
    Due due;
    {
        auto held = world_->lock();
        auto& capture = world_->part<AudioCaptureState>(held);
        auto found = capture.procs.find(proc);
        if (found == capture.procs.end() || found->second.device != device) return badObject;
        if (const OSStatus error = failure(capture, SimulatedAudioCall::stopDevice); error != noErr) return error;
        found->second.started = false;
        auto& state = world_->part<AudioHalState>(held);
        // Must follow the clearing of this proc's flag. With two procs started, stopping one still
        // gives true and processIsRunning stays 1; stopping the second gives 0.
        const bool running = anyStarted(capture);
        state.table.objects[ownProcessObject][address(processIsRunning)].value = std::uint32_t(running ? 1 : 0);
        change(state, device, address(runningSomewhere), std::uint32_t(0), due);
    }
    AudioListenerList::run(due);
    return noErr;
}

void SimulatedAudio::failCall(SimulatedAudioCall call, OSStatus status) {
    auto held = world_->lock();
    auto& errors = world_->part<AudioCaptureState>(held).errors;
    // Erasing is enough to restore normal behaviour, as failure() reads a missing entry as noErr.
    if (status == noErr) {
        errors.erase(call);
    } else {
        errors[call] = status;
    }
}

void SimulatedAudio::setProcWithoutID(bool without) {
    auto held = world_->lock();
    world_->part<AudioCaptureState>(held).procWithoutID = without;
}

void SimulatedAudio::setTapFormat(double sampleRate, std::uint32_t channels, bool hasFormat) {
    auto held = world_->lock();
    auto& capture = world_->part<AudioCaptureState>(held);
    capture.tapSampleRate = sampleRate;
    capture.tapChannels = channels;
    capture.tapHasFormat = hasFormat;
}

// Read when a tap is created, so existing taps keep or lack their UID as before.
void SimulatedAudio::setTapHasUID(bool has) {
    auto held = world_->lock();
    world_->part<AudioCaptureState>(held).tapHasUID = has;
}

// Writes straight into the table without going through change(), so no listeners run. An unknown
// device is left alone and not created.
void SimulatedAudio::setOutputLatency(AudioObjectID device, double sampleRate, std::uint32_t latency,
                                      std::uint32_t safetyOffset, std::uint32_t bufferFrames,
                                      std::uint32_t streamLatency) {
    auto held = world_->lock();
    auto& state = world_->part<AudioHalState>(held);
    auto found = state.table.objects.find(device);
    if (found == state.table.objects.end()) return;
    auto& properties = found->second;
    properties[address(nominalSampleRate)] = {sampleRate, false};
    properties[address(audiohal::latency, scopeOutput)] = {latency, false};
    properties[address(audiohal::safetyOffset, scopeOutput)] = {safetyOffset, false};
    properties[address(bufferFrameSize, scopeOutput)] = {bufferFrames, false};
    OSStatus status = noErr;
    const auto* streamList = state.table.find(device, address(streams, scopeOutput), status);
    // A device without an output stream list keeps the four values set above and gets no stream
    // latency.
    if (!streamList) return;
    const auto& ids = std::get<std::vector<std::uint32_t>>(streamList->value);
    // The stream's latency belongs to the stream's own object, not the device, so a reader has to
    // follow the stream list to find it.
    if (!ids.empty()) state.table.objects[ids.front()][address(audiohal::latency)] = {streamLatency, false};
}

// Picks the started procs under the lock and posts to their queues after releasing it. A proc
// stopped or destroyed after that still gets this buffer. The count is of blocks posted, not of
// blocks that have finished.
std::size_t SimulatedAudio::play(std::vector<float> samples, std::uint32_t channels) {
    std::vector<std::pair<ExecutorPtr, std::shared_ptr<const AudioIOBlock>>> due;
    {
        auto held = world_->lock();
        for (const auto& [id, proc] : world_->part<AudioCaptureState>(held).procs) {
            if (proc.started) due.emplace_back(proc.queue, proc.block);
        }
    }
    // One read-only copy serves all procs; each posted task holds a reference, so the samples last
    // until the last task is done.
    auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
    for (const auto& [queue, block] : due) {
        queue->post([shared, channels, block = block] {
            // The size is in bytes for all channels together: 480 stereo frames are 960 floats, so
            // 3840 bytes. The buffer and its list exist only during the call, so a block must copy
            // what it wants to keep.
            const AudioBuffer buffer{channels, std::uint32_t(shared->size() * sizeof(float)), shared->data()};
            (*block)(AudioBufferList{1, &buffer});
        });
    }
    return due.size();
}

// Returns a copy made under the lock, so a test can examine it freely; later calls don't show up
// in it.
AudioCaptureState SimulatedAudio::capture() const {
    auto held = world_->lock();
    return world_->part<AudioCaptureState>(held);
}

}  // namespace brevanto
