#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/AudioHal.h"
#include "platform/AudioPropertyTable.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// A write the helper issued, with the status it got.
struct SimulatedAudioWrite {
    AudioObjectID object = 0;
    AudioPropertyAddress address;
    AudioPropertyValue value;
    OSStatus status = 0;
    TimePoint at;
};

struct AudioHalState {
    AudioHalState();

    AudioPropertyTable table;
    AudioListenerList listeners;
    AudioObjectID nextID = 40;
    std::map<std::pair<AudioObjectID, AudioPropertyAddress>, OSStatus> readErrors;
    std::map<std::pair<AudioObjectID, AudioPropertyAddress>, OSStatus> writeErrors;
    std::vector<SimulatedAudioWrite> journal;
};

// How a test describes a device. A missing value is a property the device does not have.
struct SimulatedAudioDevice {
    std::optional<std::string> name;
    std::optional<std::string> uid;
    std::optional<std::uint32_t> transport;  // fourCC("usb ")
    bool outputs = false;                    // has output streams
    bool inputs = false;                     // has input streams
    std::optional<float> outputVolume;
    std::optional<bool> outputMuted;
    std::optional<float> inputVolume;
    std::optional<bool> inputMuted;
    bool settable = true;  // volumes and mutes
    bool running = false;  // in use by some process ("gone")

    // An output with a volume and a mute.
    static SimulatedAudioDevice output(std::string name, std::string uid, std::uint32_t transport, float volume);
    // An input with the controls given (none: the device lacks it).
    static SimulatedAudioDevice input(std::string name, std::string uid, std::uint32_t transport,
                                      std::optional<bool> muted, std::optional<float> volume);
};

// A process that uses audio, as its process object shows it.
struct SimulatedAudioProcess {
    std::uint32_t pid = 0;
    std::optional<std::string> bundleID;  // none: unreadable
    bool runningInput = false;
    bool runningIO = false;  // "pir?"
};

// The calls of the level meter's capture, each of which a test can make fail.
enum class SimulatedAudioCall {
    createTap,
    destroyTap,
    createAggregate,
    destroyAggregate,
    createIOProc,
    destroyIOProc,
    startDevice,
    stopDevice,
};

// The capture side of the simulated sound system: taps, the meter's aggregate devices and the
// IO procs on them, and what the tap reports of itself.
struct AudioCaptureState {
    struct Proc {
        AudioObjectID device = 0;
        ExecutorPtr queue;
        std::shared_ptr<const AudioIOBlock> block;
        bool started = false;
    };
    std::map<AudioObjectID, TapDescription> taps;
    std::map<AudioObjectID, AggregateDeviceDescription> aggregates;
    std::map<AudioIOProcID, Proc> procs;
    AudioIOProcID nextProc = 1;
    std::map<SimulatedAudioCall, OSStatus> errors;
    bool procWithoutID = false;  // a successful create that gives no proc
    double tapSampleRate = 48000.0;
    std::uint32_t tapChannels = 2;
    bool tapHasUID = true;
    bool tapHasFormat = true;
};

// The sound system of the simulated desktop: devices with output and input streams, the
// default devices, volumes and mutes. A property that changes, from outside or by a write, runs
// every listener registered for it on that listener's queue. Device 0 does not exist: each call
// on it answers badObject. While the level meter's aggregate device exists it is a device with
// input streams, so it shows in the device list.
class SimulatedAudio final : public AudioHal {
public:
    explicit SimulatedAudio(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) override;
    OSStatus isPropertySettable(AudioObjectID object, const AudioPropertyAddress& address, bool& settable) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                 std::uint32_t& size) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                             void* data) override;
    OSStatus getStringProperty(AudioObjectID object, const AudioPropertyAddress& address,
                               std::optional<std::string>& value) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t size,
                             const void* data) override;
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioPropertyAddress& address, ExecutorPtr queue,
                                      AudioListenerBlock block) override;
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioPropertyAddress& address,
                                         ExecutorPtr queue, AudioListenerBlock block) override;
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& device) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    // "id2p": the helper's own process is object 2; any other pid its process object, or 0.
    OSStatus getQualifiedPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& size,
                                      void* data) override;
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createIOProcID(AudioObjectID device, ExecutorPtr queue, AudioIOBlock block,
                            AudioIOProcID& proc) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioIOProcID proc) override;
    OSStatus startDevice(AudioObjectID device, AudioIOProcID proc) override;
    OSStatus stopDevice(AudioObjectID device, AudioIOProcID proc) override;

    static constexpr AudioObjectID ownProcessObject = 2;

    // The simulation's side: changes from outside, as the user or the hardware makes them.
    AudioObjectID addDevice(const SimulatedAudioDevice& device);
    void removeDevice(AudioObjectID device);
    AudioObjectID addProcess(const SimulatedAudioProcess& process);
    void removeProcess(AudioObjectID process);
    void setDefaultOutput(AudioObjectID device);
    void setDefaultInput(AudioObjectID device);
    void setFloat(AudioObjectID object, const AudioPropertyAddress& address, float value);
    void setUInt32(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t value);
    void setSettable(AudioObjectID object, const AudioPropertyAddress& address, bool settable);
    void removeProperty(AudioObjectID object, const AudioPropertyAddress& address);
    // A status for every read (or write) of one property; 0 removes it.
    void failRead(AudioObjectID object, const AudioPropertyAddress& address, OSStatus status);
    void failWrite(AudioObjectID object, const AudioPropertyAddress& address, OSStatus status);

    // Capture: a status for every such call (0 removes it); what a new tap reports.
    void failCall(SimulatedAudioCall call, OSStatus status);
    void setProcWithoutID(bool without);
    void setTapFormat(double sampleRate, std::uint32_t channels, bool hasFormat = true);
    void setTapHasUID(bool has);
    // The output's latency parts: nominal rate, device latency, safety offset, buffer size (all
    // output scope) and the first output stream's latency, in frames.
    void setOutputLatency(AudioObjectID device, double sampleRate, std::uint32_t latency,
                          std::uint32_t safetyOffset, std::uint32_t bufferFrames, std::uint32_t streamLatency);
    // Captured sound: hands one interleaved float buffer to every started IO proc, on its queue.
    // Returns how many procs get it.
    std::size_t play(std::vector<float> samples, std::uint32_t channels);
    AudioCaptureState capture() const;

    std::optional<float> floatValue(AudioObjectID object, const AudioPropertyAddress& address) const;
    std::optional<std::uint32_t> uint32Value(AudioObjectID object, const AudioPropertyAddress& address) const;
    std::vector<AudioObjectID> devices() const;
    std::size_t listenerCount(AudioObjectID object, const AudioPropertyAddress& address) const;
    std::vector<SimulatedAudioWrite> writes() const;
    void clearWrites();

private:
    using Due = AudioListenerList::Due;
    // Sets a value and, when it changed, adds the listeners to run once the lock is released.
    void change(AudioHalState& state, AudioObjectID object, const AudioPropertyAddress& address,
                AudioPropertyValue value, Due& due);
    AudioObjectID add(AudioHalState& state, const SimulatedAudioDevice& device, Due& due);
    void remove(AudioHalState& state, AudioObjectID device, Due& due);
    // A read's status when the test made it fail, else noErr.
    static OSStatus readError(const AudioHalState& state, AudioObjectID object, const AudioPropertyAddress& address);

    SimulatedDesktopPtr world_;
};

// The demo world's devices: built-in speakers and microphone, a USB headset, a display.
void seedDemoAudio(const SimulatedDesktopPtr& world);

}  // namespace brevanto
