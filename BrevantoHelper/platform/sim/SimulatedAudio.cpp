/*
 * Simulates the audio system as a table of objects with properties, which the helper reads and
 * writes and the simulation edits. New values for existing objects go through change, which skips
 * equal values and collects the listeners to call in a Due list. The public method then lets go of
 * the world's lock and only afterwards runs that list, so a listener can call back in. Helper
 * writes pass checks and land in a journal; the simulation's own setters skip both. New devices
 * and processes are filled in first and then announced by replacing the system object's list.
 */
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedBlockingCalls.h"

#include <algorithm>

#include <unistd.h>

namespace brevanto {

using namespace audiohal;

namespace {

// Setting noErr takes the injected failure away; another code replaces the one before.
void setError(std::map<std::pair<AudioObjectID, AudioPropertyAddress>, OSStatus>& errors, AudioObjectID object,
              const AudioPropertyAddress& a, OSStatus status) {
    if (status == noErr) {
        errors.erase({object, a});
    } else {
        errors[{object, a}] = status;
    }
}

bool isDefaultDevice(const AudioPropertyAddress& a) {
    return a == kDefaultOutput || a == kDefaultInput || a == kSystemOutput;
}

// Needs kDevices to be in the table and to hold a list: the constructor puts it there, and the
// lookup is not checked here. The caller gets a copy.
std::vector<std::uint32_t> deviceList(const AudioHalState& state) {
    OSStatus status = noErr;
    return std::get<std::vector<std::uint32_t>>(state.table.find(systemObject, kDevices, status)->value);
}

}  // namespace

SimulatedAudioDevice SimulatedAudioDevice::output(std::string name, std::string uid, std::uint32_t transport,
                                                  float volume) {
    SimulatedAudioDevice device;
    device.name = std::move(name);
    device.uid = std::move(uid);
    device.transport = transport;
    device.outputs = true;
    device.outputVolume = volume;
    device.outputMuted = false;
    return device;
}

// Leaving muted or volume empty makes a device without that property at all, not one whose value
// is false or zero.
SimulatedAudioDevice SimulatedAudioDevice::input(std::string name, std::string uid, std::uint32_t transport,
                                                 std::optional<bool> muted, std::optional<float> volume) {
    SimulatedAudioDevice device;
    device.name = std::move(name);
    device.uid = std::move(uid);
    device.transport = transport;
    device.inputs = true;
    device.inputMuted = muted;
    device.inputVolume = volume;
    return device;
}

AudioHalState::AudioHalState() {
    auto& system = table.objects[systemObject];
    system[kDevices] = {std::vector<std::uint32_t>{}, false};
    // The defaults start at 0, meaning no device, and adding a device does not claim them. The
    // casts make the stored value a 32-bit one, the type that later reads of it expect.
    system[kDefaultOutput] = {std::uint32_t(0), true};
    system[kDefaultInput] = {std::uint32_t(0), true};
    system[kSystemOutput] = {std::uint32_t(0), true};
    system[kProcesses] = {std::vector<std::uint32_t>{}, false};
    // The helper's own process, which "id2p" finds; it is no user of a device.
    auto& own = table.objects[SimulatedAudio::ownProcessObject];
    // This object is left out of the kProcesses list, so it has properties to read but a walk of
    // the list does not meet it.
    own[address(processPID)] = {std::uint32_t(::getpid()), false};
    own[address(processIsRunning)] = {std::uint32_t(0), false};
}

OSStatus SimulatedAudio::readError(const AudioHalState& state, AudioObjectID object, const AudioPropertyAddress& a) {
    auto error = state.readErrors.find({object, a});
    return error == state.readErrors.end() ? noErr : error->second;
}

// Injected read failures do not count here: a property that fails to read still exists.
bool SimulatedAudio::hasProperty(AudioObjectID object, const AudioPropertyAddress& a) {
    auto held = world_->lock();
    return world_->part<AudioHalState>(held).table.has(object, a);
}

OSStatus SimulatedAudio::isPropertySettable(AudioObjectID object, const AudioPropertyAddress& a, bool& settable) {
    auto held = world_->lock();
    return world_->part<AudioHalState>(held).table.isSettable(object, a, settable);
}

OSStatus SimulatedAudio::getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& a,
                                             std::uint32_t& size) {
    auto held = world_->lock();
    const auto& state = world_->part<AudioHalState>(held);
    std::uint32_t found = 0;
    // A missing object or property answers the table's own code even when a failure is injected.
    // The caller's size is written only on success.
    const OSStatus status = state.table.dataSize(object, a, found);
    if (status != noErr) return status;
    if (const OSStatus error = readError(state, object, a); error != noErr) return error;
    size = found;
    return noErr;
}

OSStatus SimulatedAudio::getPropertyData(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t& size,
                                         void* data) {
    auto held = world_->lock();
    const auto& state = world_->part<AudioHalState>(held);
    // An injected failure applies only to a property that exists; otherwise the table reports what
    // is missing. The caller's size and buffer stay untouched when it strikes.
    if (state.table.has(object, a)) {
        if (const OSStatus error = readError(state, object, a); error != noErr) return error;
    }
    return state.table.data(object, a, size, data);
}

OSStatus SimulatedAudio::getStringProperty(AudioObjectID object, const AudioPropertyAddress& a,
                                           std::optional<std::string>& value) {
    auto held = world_->lock();
    const auto& state = world_->part<AudioHalState>(held);
    if (state.table.has(object, a)) {
        if (const OSStatus error = readError(state, object, a); error != noErr) return error;
    }
    return state.table.text(object, a, value);
}

OSStatus SimulatedAudio::setPropertyData(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t size,
                                         const void* data) {
    noteBlockingCall(*world_, "audio.set");
    // Declared outside the lock's block, so the collected listeners outlive it and can be called
    // with the lock free.
    Due due;
    OSStatus status = noErr;
    {
        auto held = world_->lock();
        auto& state = world_->part<AudioHalState>(held);
        // Gives the journal something to hold when the write cannot be decoded.
        AudioPropertyValue written = std::uint32_t(0);
        status = state.table.decodeWrite(object, a, size, data, written);
        if (status == noErr) {
            if (auto error = state.writeErrors.find({object, a}); error != state.writeErrors.end()) {
                status = error->second;
            }
        }
        if (status == noErr && object == systemObject && isDefaultDevice(a)) {
            const auto id = std::get<std::uint32_t>(written);
            // The system object is in the table too, so it has to be refused explicitly; the count
            // refuses an id that was removed or never existed.
            if (id == systemObject || state.table.objects.count(id) == 0) status = badDevice;
        }
        // Refused writes are journalled as well, with the code they answered, so the journal shows
        // attempts and not just changes.
        state.journal.push_back({object, a, written, status, world_->now()});
        if (status == noErr) change(state, object, a, written, due);
    }
    AudioListenerList::run(due);
    return status;
}

OSStatus SimulatedAudio::addPropertyListenerBlock(AudioObjectID object, const AudioPropertyAddress& a,
                                                  ExecutorPtr queue, AudioListenerBlock block) {
    auto held = world_->lock();
    auto& state = world_->part<AudioHalState>(held);
    // Only the object must exist, not the property, so one may listen for a property that appears
    // later.
    if (state.table.objects.count(object) == 0) return badObject;
    if (!block || !queue) return illegalOperation;
    state.listeners.add(object, a, std::move(queue), std::move(block));
    return noErr;
}

OSStatus SimulatedAudio::removePropertyListenerBlock(AudioObjectID object, const AudioPropertyAddress& a,
                                                     ExecutorPtr queue, AudioListenerBlock block) {
    auto held = world_->lock();
    return world_->part<AudioHalState>(held).listeners.remove(object, a, queue, block);
}

AudioObjectID SimulatedAudio::addDevice(const SimulatedAudioDevice& device) {
    Due due;
    AudioObjectID id = 0;
    {
        auto held = world_->lock();
        id = add(world_->part<AudioHalState>(held), device, due);
    }
    AudioListenerList::run(due);
    return id;
}

void SimulatedAudio::removeDevice(AudioObjectID device) {
    Due due;
    {
        auto held = world_->lock();
        remove(world_->part<AudioHalState>(held), device, due);
    }
    AudioListenerList::run(due);
}

AudioObjectID SimulatedAudio::addProcess(const SimulatedAudioProcess& process) {
    Due due;
    AudioObjectID id = 0;
    {
        auto held = world_->lock();
        auto& state = world_->part<AudioHalState>(held);
        id = state.nextID++;
        // Filled directly and not through change, since no listener can be registered yet for an
        // id that was just made.
        auto& properties = state.table.objects[id];
        properties[address(processPID)] = {process.pid, false};
        properties[address(processRunningInput)] = {std::uint32_t(process.runningInput ? 1 : 0), false};
        if (process.bundleID) properties[address(processBundleID)] = {process.bundleID, false};
        properties[address(processIsRunning)] = {std::uint32_t(process.runningIO ? 1 : 0), false};
        OSStatus status = noErr;
        // Works on a copy: editing the stored list in place would make change see equal values and
        // call no listener.
        auto list = std::get<std::vector<std::uint32_t>>(state.table.find(systemObject, kProcesses, status)->value);
        list.push_back(id);
        change(state, systemObject, kProcesses, list, due);
    }
    AudioListenerList::run(due);
    return id;
}

void SimulatedAudio::removeProcess(AudioObjectID process) {
    Due due;
    {
        auto held = world_->lock();
        auto& state = world_->part<AudioHalState>(held);
        // The system object must stay, as it holds the lists and the defaults. An unknown id
        // changes nothing.
        if (process == systemObject || state.table.objects.erase(process) == 0) return;
        // Listeners on the object itself go without being called; those on the process list are
        // told through the change below.
        state.listeners.removeObject(process);
        OSStatus status = noErr;
        auto list = std::get<std::vector<std::uint32_t>>(state.table.find(systemObject, kProcesses, status)->value);
        std::erase(list, process);
        change(state, systemObject, kProcesses, list, due);
    }
    AudioListenerList::run(due);
}

// Unlike a helper write, this neither checks the device nor enters the journal, and the system
// output keeps its own device.
void SimulatedAudio::setDefaultOutput(AudioObjectID device) { setUInt32(systemObject, kDefaultOutput, device); }
void SimulatedAudio::setDefaultInput(AudioObjectID device) { setUInt32(systemObject, kDefaultInput, device); }

void SimulatedAudio::setFloat(AudioObjectID object, const AudioPropertyAddress& a, float value) {
    Due due;
    {
        auto held = world_->lock();
        // An unknown object is ignored and a missing property is created. The settable flag,
        // injected failures and the journal play no part, but listeners are told of a changed
        // value.
        change(world_->part<AudioHalState>(held), object, a, value, due);
    }
    AudioListenerList::run(due);
}

void SimulatedAudio::setUInt32(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t value) {
    Due due;
    {
        auto held = world_->lock();
        change(world_->part<AudioHalState>(held), object, a, value, due);
    }
    AudioListenerList::run(due);
}

void SimulatedAudio::setSettable(AudioObjectID object, const AudioPropertyAddress& a, bool settable) {
    auto held = world_->lock();
    OSStatus status = noErr;
    if (auto* property = world_->part<AudioHalState>(held).table.find(object, a, status)) property->settable = settable;
}

void SimulatedAudio::removeProperty(AudioObjectID object, const AudioPropertyAddress& a) {
    auto held = world_->lock();
    auto& objects = world_->part<AudioHalState>(held).table.objects;
    // No listener is called, and listeners and injected failures for this address stay registered.
    if (auto found = objects.find(object); found != objects.end()) found->second.erase(a);
}

void SimulatedAudio::failRead(AudioObjectID object, const AudioPropertyAddress& a, OSStatus status) {
    auto held = world_->lock();
    setError(world_->part<AudioHalState>(held).readErrors, object, a, status);
}

void SimulatedAudio::failWrite(AudioObjectID object, const AudioPropertyAddress& a, OSStatus status) {
    auto held = world_->lock();
    setError(world_->part<AudioHalState>(held).writeErrors, object, a, status);
}

std::optional<float> SimulatedAudio::floatValue(AudioObjectID object, const AudioPropertyAddress& a) const {
    auto held = world_->lock();
    OSStatus status = noErr;
    const auto* property = world_->part<AudioHalState>(held).table.find(object, a, status);
    // A missing property and one of another type both give nothing, as get_if does not convert.
    // Injected read failures do not apply.
    if (const auto* number = property ? std::get_if<float>(&property->value) : nullptr) return *number;
    return std::nullopt;
}

std::optional<std::uint32_t> SimulatedAudio::uint32Value(AudioObjectID object, const AudioPropertyAddress& a) const {
    auto held = world_->lock();
    OSStatus status = noErr;
    const auto* property = world_->part<AudioHalState>(held).table.find(object, a, status);
    if (const auto* number = property ? std::get_if<std::uint32_t>(&property->value) : nullptr) return *number;
    return std::nullopt;
}

std::vector<AudioObjectID> SimulatedAudio::devices() const {
    auto held = world_->lock();
    return deviceList(world_->part<AudioHalState>(held));
}

std::size_t SimulatedAudio::listenerCount(AudioObjectID object, const AudioPropertyAddress& a) const {
    auto held = world_->lock();
    return world_->part<AudioHalState>(held).listeners.count(object, a);
}

std::vector<SimulatedAudioWrite> SimulatedAudio::writes() const {
    auto held = world_->lock();
    return world_->part<AudioHalState>(held).journal;
}

void SimulatedAudio::clearWrites() {
    auto held = world_->lock();
    world_->part<AudioHalState>(held).journal.clear();
}

// The lock must be held. Listeners are added to due instead of being called, so one operation can
// gather several changes and announce them together afterwards.
void SimulatedAudio::change(AudioHalState& state, AudioObjectID object, const AudioPropertyAddress& a,
                            AudioPropertyValue value, Due& due) {
    auto found = state.table.objects.find(object);
    if (found == state.table.objects.end()) return;
    auto& property = found->second[a];
    // Writing the value already there tells nobody: 0.5 over 0.5 collects no listener.
    if (property.value == value) return;
    property.value = std::move(value);
    state.listeners.collect(object, a, due);
}

AudioObjectID SimulatedAudio::add(AudioHalState& state, const SimulatedAudioDevice& device, Due& due) {
    const AudioObjectID id = state.nextID++;
    auto& properties = state.table.objects[id];
    // A stream takes the next id but gets no object of its own. A device numbered 40 with both
    // kinds lists output stream 41 and input stream 42, following the order of the two calls
    // below. A kind the device lacks leaves an empty list, not a missing property.
    const auto streamList = [&](bool has) {
        std::vector<std::uint32_t> list;
        if (has) list.push_back(state.nextID++);
        return AudioProperty{list, false};
    };
    properties[address(streams, scopeOutput)] = streamList(device.outputs);
    properties[address(streams, scopeInput)] = streamList(device.inputs);
    if (device.name) properties[address(name)] = {std::optional<std::string>(*device.name), false};
    if (device.uid) properties[address(uid)] = {std::optional<std::string>(*device.uid), false};
    if (device.transport) properties[address(transport)] = {*device.transport, false};
    // An empty optional leaves the property out, so hasProperty is false for it. Volume and mute
    // of both scopes share the one settable flag.
    if (device.outputVolume) properties[address(volume, scopeOutput)] = {*device.outputVolume, device.settable};
    if (device.outputMuted) properties[address(mute, scopeOutput)] = {std::uint32_t(*device.outputMuted), device.settable};
    if (device.inputVolume) properties[address(volume, scopeInput)] = {*device.inputVolume, device.settable};
    if (device.inputMuted) properties[address(mute, scopeInput)] = {std::uint32_t(*device.inputMuted), device.settable};
    properties[address(runningSomewhere)] = {std::uint32_t(device.running ? 1 : 0), false};

    auto list = deviceList(state);
    list.push_back(id);
    change(state, systemObject, kDevices, list, due);
    return id;
}

void SimulatedAudio::remove(AudioHalState& state, AudioObjectID device, Due& due) {
    if (device == systemObject || state.table.objects.erase(device) == 0) return;
    state.listeners.removeObject(device);
    // The device leaves the table and the list before the defaults are moved, so it cannot be
    // picked as its own successor.
    auto list = deviceList(state);
    std::erase(list, device);
    change(state, systemObject, kDevices, list, due);
    // A default that disappears moves to the first remaining device of its kind, as the system does.
    const auto moveDefault = [&](const AudioPropertyAddress& which, std::uint32_t scope) {
        OSStatus status = noErr;
        if (std::get<std::uint32_t>(state.table.find(systemObject, which, status)->value) != device) return;
        // Stays 0 when no remaining device fits.
        std::uint32_t next = 0;
        for (auto id : list) {
            const auto* streamList = state.table.find(id, address(streams, scope), status);
            // A non-empty stream list in this scope is what makes a device an output or an input.
            // In the demo setup, removing the speakers passes over the microphone and picks the
            // headset, while the default input stays.
            if (streamList && !std::get<std::vector<std::uint32_t>>(streamList->value).empty()) {
                next = id;
                break;
            }
        }
        change(state, systemObject, which, next, due);
    };
    moveDefault(kDefaultOutput, scopeOutput);
    moveDefault(kSystemOutput, scopeOutput);
    moveDefault(kDefaultInput, scopeInput);
}

void seedDemoAudio(const SimulatedDesktopPtr& world) {
    SimulatedAudio audio(world);
    // The order of adding matters: it is the order in which a lost default looks for its
    // successor.
    const auto speakers = audio.addDevice(
        SimulatedAudioDevice::output("MacBook Speakers", "BuiltInSpeakerDevice", fourCC("bltn"), 0.5f));
    const auto microphone = audio.addDevice(
        SimulatedAudioDevice::input("MacBook Microphone", "BuiltInMicrophoneDevice", fourCC("bltn"), false, 0.8f));
    auto headset = SimulatedAudioDevice::output("USB Headset", "AppleUSBAudioEngine:Headset:1", fourCC("usb "), 0.4f);
    headset.inputs = true;
    headset.inputVolume = 0.7f;  // no hardware mute: muted by volume
    audio.addDevice(headset);
    audio.addDevice(SimulatedAudioDevice::output("Studio Display", "DisplayPortAudio:1", fourCC("dprt"), 0.6f));

    // Adding devices left the defaults at 0, so the three are set here, through setters that leave
    // the journal alone.
    audio.setDefaultOutput(speakers);
    audio.setUInt32(audiohal::systemObject, address(defaultSystemOutput), speakers);
    audio.setDefaultInput(microphone);
}

}  // namespace brevanto
