#pragma once

#include <memory>
#include <string>

#include "platform/AudioHal.h"
#include "runtime/Clock.h"

namespace brevanto {

// The sound system through a PulseAudio server (PipeWire desktops answer through
// pipewire-pulse). Sinks and sources share one id space: sink i is 2 + 2i, source i is 3 + 2i,
// 0 stays "none" and 1 the system object; monitor sources are never devices. Reads answer from
// a picture of the server that its change events keep current; writes wait for the server for
// at most the bound given at connect(), and fail with the PulseAudio error number (or
// PA_ERR_TIMEOUT) otherwise. A change event runs every listener of the object it names.
// A device is running ("gone") while a stream plays to or records from it.
//
// A server that goes away (restarted for an update, a new login, a crash) leaves no devices
// and fails writes at once; the connection is made again, after waits that grow from 0.5 s to
// 10 s, and once the server answers everything is read again and the device list's and the
// defaults' listeners run. Each outage is logged once, and its end.
class PulseAudioHal final : public AudioHal {
public:
    static constexpr Duration firstReconnectWait = std::chrono::milliseconds(500);
    static constexpr Duration longestReconnectWait = std::chrono::seconds(10);

    // None when no server answers within `bound`; never starts a server itself.
    static std::shared_ptr<PulseAudioHal> connect(Duration bound = std::chrono::seconds(1));
    ~PulseAudioHal() override;
    PulseAudioHal(const PulseAudioHal&) = delete;
    PulseAudioHal& operator=(const PulseAudioHal&) = delete;

    // "PulseAudio 16.1", "PulseAudio (on PipeWire 0.3.65) 15.0.0"
    std::string describe() const;
    // Whether the server is still there.
    bool connected() const;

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
    // The level meter's capture is a record stream: on the default sink's monitor for a global
    // tap, on one playback stream (through its sink's monitor) for a tap of that process. A tap
    // never mutes what it hears. The aggregate device is bookkeeping only: it is no device here.
    // The stream is made with the tap ("tap <n>") and connected by startDevice, which waits for
    // it at most the bound.
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& device) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    // "id2p": the helper's own process always has an object; "pir?" on it says whether one of
    // its captures records.
    OSStatus getQualifiedPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& size,
                                      void* data) override;
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
    // PulseAudio's text for its error numbers, and for the codes this form gives itself, the
    // text of the PulseAudio error of the same meaning.
    std::string statusReason(OSStatus status) const override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createIOProcID(AudioObjectID device, ExecutorPtr queue, AudioIOBlock block,
                            AudioIOProcID& proc) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioIOProcID proc) override;
    OSStatus startDevice(AudioObjectID device, AudioIOProcID proc) override;
    OSStatus stopDevice(AudioObjectID device, AudioIOProcID proc) override;

    // The id of a sink or source index, and the uid a device name becomes: Bluetooth addresses
    // written with underscores ("bluez_sink.A1_B2_C3_D4_E5_F6.a2dp_sink") get dashes.
    static AudioObjectID sinkID(std::uint32_t index) { return 2 + 2 * index; }
    static AudioObjectID sourceID(std::uint32_t index) { return 3 + 2 * index; }
    // Record streams are process objects: a process using a microphone, with its pid and binary
    // (never the helper's own streams, nor one recording from a monitor).
    static AudioObjectID processID(std::uint32_t index) { return 0x80000000u | index; }
    // Playback streams are process objects too, with no microphone ("piri" 0); their "pbid" is
    // the binary. The level meter finds one of them by it, and records only that stream.
    static AudioObjectID playbackID(std::uint32_t index) { return 0x40000000u | index; }
    static std::string uidOf(const std::string& name);

    struct Impl;

private:
    explicit PulseAudioHal(std::shared_ptr<Impl> impl);
    // Shared with the reconnection's tries, which may outlive this object by one try.
    std::shared_ptr<Impl> impl_;
};

}  // namespace brevanto
