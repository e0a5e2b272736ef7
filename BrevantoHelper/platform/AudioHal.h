#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Executor.h"

namespace brevanto {

// The sound system as an object API: audio objects (the system object, devices) with
// properties named by a selector and a scope, read by "has / size / read" and answered with a
// status code, and listeners that run when a property changes.

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

// A four-character code, first character most significant: fourCC("dOut").
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

struct AudioPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;  // always the main element here

    friend auto operator<=>(const AudioPropertyAddress&, const AudioPropertyAddress&) = default;
};

namespace audiohal {

inline constexpr AudioObjectID unknownObject = 0;
inline constexpr AudioObjectID systemObject = 1;

inline constexpr std::uint32_t scopeGlobal = fourCC("glob");
inline constexpr std::uint32_t scopeOutput = fourCC("outp");
inline constexpr std::uint32_t scopeInput = fourCC("inpt");

inline constexpr std::uint32_t devices = fourCC("dev#");
inline constexpr std::uint32_t defaultOutput = fourCC("dOut");
inline constexpr std::uint32_t defaultInput = fourCC("dIn ");
inline constexpr std::uint32_t defaultSystemOutput = fourCC("sOut");
inline constexpr std::uint32_t streams = fourCC("stm#");
inline constexpr std::uint32_t transport = fourCC("tran");
inline constexpr std::uint32_t name = fourCC("lnam");
inline constexpr std::uint32_t uid = fourCC("uid ");
inline constexpr std::uint32_t volume = fourCC("vmvc");
inline constexpr std::uint32_t mute = fourCC("mute");
inline constexpr std::uint32_t runningSomewhere = fourCC("gone");  // a device in use by anyone
// Process objects: the processes that use audio.
inline constexpr std::uint32_t processes = fourCC("prs#");
inline constexpr std::uint32_t processRunningInput = fourCC("piri");
inline constexpr std::uint32_t processPID = fourCC("ppid");
inline constexpr std::uint32_t processBundleID = fourCC("pbid");
inline constexpr std::uint32_t processIsRunning = fourCC("pir?");      // any audio IO
inline constexpr std::uint32_t translatePIDToProcess = fourCC("id2p");  // qualifier: a 32-bit pid
// The level meter's taps and the output's latency.
inline constexpr std::uint32_t tapUID = fourCC("tuid");
inline constexpr std::uint32_t tapFormat = fourCC("tfmt");  // an AudioStreamBasicDescription
inline constexpr std::uint32_t nominalSampleRate = fourCC("nsrt");  // 64-bit float
inline constexpr std::uint32_t latency = fourCC("ltnc");             // frames
inline constexpr std::uint32_t safetyOffset = fourCC("saft");        // frames
inline constexpr std::uint32_t bufferFrameSize = fourCC("fsiz");     // frames

// The result codes: a four-character code read as a signed 32-bit number.
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus badObject = OSStatus(fourCC("!obj"));         // 560947818
inline constexpr OSStatus unknownProperty = OSStatus(fourCC("who?"));   // 2003332927
inline constexpr OSStatus illegalOperation = OSStatus(fourCC("nope"));  // 1852797029
inline constexpr OSStatus badPropertySize = OSStatus(fourCC("!siz"));   // 561211770
inline constexpr OSStatus badDevice = OSStatus(fourCC("!dev"));         // 560227702
inline constexpr OSStatus unspecified = OSStatus(fourCC("what"));       // 2003329396

constexpr AudioPropertyAddress address(std::uint32_t selector, std::uint32_t scope = scopeGlobal) {
    return AudioPropertyAddress{selector, scope, 0};
}

// The system object's properties that every form of the sound system keeps.
inline constexpr AudioPropertyAddress kDevices = address(devices);
inline constexpr AudioPropertyAddress kDefaultOutput = address(defaultOutput);
inline constexpr AudioPropertyAddress kDefaultInput = address(defaultInput);
inline constexpr AudioPropertyAddress kSystemOutput = address(defaultSystemOutput);
inline constexpr AudioPropertyAddress kProcesses = address(processes);

}  // namespace audiohal

// A listener is identified by its block: removing needs the very block that was added.
using AudioListenerBlock = std::shared_ptr<const std::function<void()>>;

// What describes the private aggregate device that the level meter makes: the keys "name",
// "uid", "private", "stacked", "tapautostart", "subdevices" and "taps".
struct AggregateDeviceDescription {
    struct Tap {
        bool drift = false;
        std::string uid;
    };
    AggregateDeviceDescription() = default;
    AggregateDeviceDescription(std::string name, std::string uid, bool isPrivate)
        : name(std::move(name)), uid(std::move(uid)), isPrivate(isPrivate) {}

    std::string name;
    std::string uid;
    bool isPrivate = true;
    bool stacked = false;
    bool tapAutoStart = false;
    std::vector<std::string> subdevices;
    std::vector<Tap> taps;
};

// The 40-byte stream description: the rate at offset 0, the channels per frame at offset 28.
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// A process tap: a stereo mixdown of the listed processes, or (`exclusive`) of every process
// but the listed ones. Mute behaviour 0 leaves the tapped sound audible, 1 mutes it.
struct TapDescription {
    std::vector<AudioObjectID> processes;
    bool exclusive = false;
    bool mixdown = true;
    std::uint32_t muteBehavior = 0;
    std::string uuid;
    bool isPrivate = false;
    std::string name;
};

// One callback's input: 32-bit float samples, interleaved in one buffer or one buffer per
// channel. Valid only during the call.
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    const void* data = nullptr;
};
struct AudioBufferList {
    std::uint32_t numberBuffers = 0;
    const AudioBuffer* buffers = nullptr;
};
using AudioIOBlock = std::function<void(const AudioBufferList& input)>;
// 0: no proc.
using AudioIOProcID = std::uint32_t;

// Every call may come from any thread and answers at once (a real form bounds its waits).
class AudioHal {
public:
    virtual ~AudioHal() = default;

    virtual bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) = 0;
    virtual OSStatus isPropertySettable(AudioObjectID object, const AudioPropertyAddress& address, bool& settable) = 0;
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                         std::uint32_t& size) = 0;
    // Reads at most `size` bytes into `data`; `size` then holds the bytes written.
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                                     void* data) = 0;
    // A text-valued property; `value` stays none for a null text.
    virtual OSStatus getStringProperty(AudioObjectID object, const AudioPropertyAddress& address,
                                       std::optional<std::string>& value) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t size,
                                     const void* data) = 0;

    // `block` runs on `queue` after each change of the property, until it is removed with the
    // same object, address, queue and block.
    virtual OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioPropertyAddress& address,
                                              ExecutorPtr queue, AudioListenerBlock block) = 0;
    virtual OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioPropertyAddress& address,
                                                 ExecutorPtr queue, AudioListenerBlock block) = 0;

    virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& device) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    // A read that takes a qualifier ("id2p" takes a pid). A form without it has no such property.
    virtual OSStatus getQualifiedPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                              std::uint32_t qualifierSize, const void* qualifier,
                                              std::uint32_t& size, void* data);

    // Capture: process taps, and IO procs whose block runs on `queue` with each input buffer
    // list of a started device, or on the capture's own thread where a form has one (one call
    // at a time either way; PulseAudio's calls it on its main loop thread, sparing a hand-off
    // per fragment). After stopDevice returns the block is not called again. A form without
    // capture fails each of them.
    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap);
    virtual OSStatus destroyProcessTap(AudioObjectID tap);
    virtual OSStatus createIOProcID(AudioObjectID device, ExecutorPtr queue, AudioIOBlock block,
                                    AudioIOProcID& proc);
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioIOProcID proc);
    virtual OSStatus startDevice(AudioObjectID device, AudioIOProcID proc);
    virtual OSStatus stopDevice(AudioObjectID device, AudioIOProcID proc);

    // The sound system's own words for a status this form returned ("No such entity"); empty
    // where the status is all it has to say.
    virtual std::string statusReason(OSStatus) const { return {}; }
};

using AudioHalPtr = std::shared_ptr<AudioHal>;

}  // namespace brevanto
