/*
 * Builds a capture chain on the audio HAL and feeds its sound to the analysis, then passes the
 * results to the main loop with a delay. start() calls setUp(), which creates the tap, the
 * aggregate device around it and the IO proc, in that order, since each needs the one before. The
 * capture then calls analyse(), which cuts the input into blocks, and the analysis calls back into
 * deliver() and maintainDelay(). The three stored ids record how far the set-up got, so stop() can
 * take down a partial chain as well as a complete one.
 */
#include "audio/SoundMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include <unistd.h>

#include "audio/AudioProperties.h"

namespace brevanto::audio {

using namespace audiohal;

namespace {

// A new random identifier, upper-case 8-4-4-4-12 (version 4). It names, it protects nothing.
std::string newUUID() {
    std::random_device device;
    unsigned char bytes[16];
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device() & 0xFF);
    // The upper half of byte 6 becomes the version digit: 0xAB turns into 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the standard variant: 0xFF turns into 0xBF, so its
    // first digit is 8, 9, A or B.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    // Two hex digits and the terminating null that snprintf writes.
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof(hex), "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

// Whole units, truncated toward zero.
std::string whole(double value) { return std::to_string(static_cast<long long>(value)); }

// The size goes in as the room available and comes back as the bytes written, so a property of
// another width is refused rather than half read.
std::optional<double> readFloat64(AudioHal& hal, AudioObjectID object, const AudioPropertyAddress& a) {
    double value = 0;
    std::uint32_t size = sizeof(value);
    if (hal.getPropertyData(object, a, size, &value) != noErr || size != sizeof(value)) return std::nullopt;
    return value;
}

// A value that can't be read counts as 0 frames, so it simply adds nothing to the sum in
// outputLatency().
std::uint32_t frames(AudioHal& hal, AudioObjectID object, const AudioPropertyAddress& a) {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof(value);
    if (hal.getPropertyData(object, a, size, &value) != noErr || size != sizeof(value)) return 0;
    return value;
}

}  // namespace

// The object has to be owned by a shared_ptr: setUp() takes weak_from_this(), and without such an
// owner the callbacks would find nothing to lock and do nothing.
std::shared_ptr<SoundMeter> SoundMeter::make(AudioHalPtr hal, const Runtime& runtime) {
    return std::make_shared<SoundMeter>(std::move(hal), runtime.mainLoop, runtime.makeQueue(queueLabel));
}

SoundMeter::SoundMeter(AudioHalPtr hal, MainLoopPtr mainLoop, ExecutorPtr queue)
    : hal_(std::move(hal)), mainLoop_(std::move(mainLoop)), queue_(std::move(queue)) {}

void SoundMeter::start() {
    if (running_) return;
    try {
        setUp();
        running_ = true;
        if (log) log("[meter] started");
    } catch (const Failure& failure) {
        if (log) log("[meter] could not start: " + failure.description);
        // running_ is still false here. stop() releases whatever setUp() had created before it
        // threw, so a later start() begins from nothing.
        stop();
    }
}

void SoundMeter::setUp() {
    // The callbacks hold the meter weakly. analysis_ is a member, so a strong pointer stored in it
    // would keep the meter alive for good, and a late callback after destruction finds the lock
    // empty.
    std::weak_ptr<SoundMeter> weak = weak_from_this();
    if (!analysis_.deliver) {
        // Installed once, before the first capture; the analysis runs only on the queue after that.
        analysis_.deliver = [weak](bool beat, const SoundBands& bands, float level) {
            if (auto self = weak.lock()) self->deliver(beat, bands, level);
        };
        analysis_.latencyCheck = [weak] {
            if (auto self = weak.lock()) self->maintainDelay();
        };
    }

    TapDescription tap;
    // With a bundle id that matches a process, the list names what to capture. Otherwise exclusive
    // turns the list into one of exceptions, and an empty one excludes nothing.
    if (auto process = listenTo ? processObject(*listenTo) : std::nullopt) {
        tap.processes = {*process};
        tap.exclusive = false;
        tap.muteBehavior = 1;
    } else {
        // A process that is not running falls back to the whole output.
        tap.exclusive = true;
        tap.muteBehavior = 0;
    }
    tap.mixdown = true;
    tap.uuid = newUUID();
    tap.isPrivate = true;
    tap.name = deviceName;

    AudioObjectID tapObject = 0;
    if (const OSStatus status = hal_->createProcessTap(tap, tapObject); status != noErr) {
        throw Failure{"tap " + statusText(status)};
    }
    // Stored before the next step can throw, because stop() finds what to destroy through this
    // member. The aggregate and proc ids below follow the same rule.
    tapID_ = tapObject;

    auto tapUIDText = stringProperty(tapID_, tapUID);
    if (!tapUIDText) throw Failure{"tap uid"};

    // An unreadable format doesn't fail the set-up: the sample rate keeps its previous value,
    // 48000 at first, and the channel count, used just for the log, stays 0.
    std::uint32_t channels = 0;
    AudioStreamBasicDescription format;
    std::uint32_t size = sizeof(format);
    if (hal_->getPropertyData(tapID_, address(tapFormat), size, &format) == noErr && size == sizeof(format)) {
        if (format.sampleRate > 0) sampleRate_.store(format.sampleRate, std::memory_order_relaxed);
        channels = format.channelsPerFrame;
    }

    AggregateDeviceDescription aggregate;
    aggregate.name = deviceName;
    aggregate.uid = newUUID();
    aggregate.isPrivate = true;
    aggregate.stacked = false;
    aggregate.tapAutoStart = true;
    // The aggregate refers to its tap by uid text, not by object id, which is why the uid had to
    // be read back first.
    aggregate.taps = {{true, *tapUIDText}};

    // Set before the device starts, so the first readings are already delayed. A latency of 0.2 s
    // gives 0.155 s, and one of 0.03 s gives 0 instead of a negative wait.
    delay_.store(std::max(0.0, outputLatency() - latencyAllowance), std::memory_order_relaxed);

    AudioObjectID device = 0;
    if (const OSStatus status = hal_->createAggregateDevice(aggregate, device); status != noErr) {
        throw Failure{"aggregate " + statusText(status)};
    }
    aggregateID_ = device;

    AudioIOProcID proc = 0;
    const OSStatus made = hal_->createIOProcID(aggregateID_, queue_, [weak](const AudioBufferList& input) {
        if (auto self = weak.lock()) self->analyse(input);
    }, proc);
    // An id of 0 counts as a failure even with noErr, since stop() takes 0 to mean that there is
    // no proc.
    if (made != noErr || proc == 0) throw Failure{"io proc " + statusText(made)};
    procID_ = proc;

    if (const OSStatus status = hal_->startDevice(aggregateID_, procID_); status != noErr) {
        throw Failure{"start " + statusText(status)};
    }

    if (log) {
        log("[meter] tap " + std::to_string(tapID_) + " aggregate " + std::to_string(aggregateID_) + ", " +
            whole(sampleRate()) + " Hz, " + std::to_string(channels) + " ch, delay " + whole(delay() * 1000.0) +
            " ms");
    }
}

// Takes the chain down in the reverse order of setUp(): the device stops before its proc goes, and
// the aggregate goes before the tap it refers to. A failing step is logged and the rest still run.
// running_ is left alone, and start() returns early while it is true, so it has to be cleared with
// setRunning(false) before a restart.
void SoundMeter::stop() {
    std::vector<std::string> entries;
    if (aggregateID_ != 0) {
        if (procID_ != 0) {
            entries.push_back("stop " + statusText(hal_->stopDevice(aggregateID_, procID_)));
            entries.push_back("io proc " + statusText(hal_->destroyIOProcID(aggregateID_, procID_)));
        }
        entries.push_back("aggregate " + statusText(hal_->destroyAggregateDevice(aggregateID_)));
    }
    if (tapID_ != 0) entries.push_back("tap " + statusText(hal_->destroyProcessTap(tapID_)));
    // Cleared whatever the statuses were, so a second stop() makes no destroy calls on old ids.
    tapID_ = 0;
    aggregateID_ = 0;
    procID_ = 0;

    std::string joined;
    for (const auto& entry : entries) joined += (joined.empty() ? "" : ", ") + entry;
    // Asked after the teardown, so the log shows whether the process really went quiet; "?" means
    // that it couldn't be read.
    const auto io = ioStillRunning();
    if (log) log("[meter] taken down (" + joined + "), IO still running: " + (!io ? "?" : *io ? "yes" : "no"));
}

std::optional<AudioObjectID> SoundMeter::processObject(const std::string& bundleID) {
    std::uint32_t size = 0;
    if (hal_->getPropertyDataSize(systemObject, kProcesses, size) != noErr || size < sizeof(AudioObjectID)) {
        return std::nullopt;
    }
    std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID), 0);
    // Rounded down to whole ids: 14 bytes give 3 objects and a request for 12 bytes.
    size = std::uint32_t(objects.size() * sizeof(AudioObjectID));
    if (hal_->getPropertyData(systemObject, kProcesses, size, objects.data()) != noErr ||
        size < sizeof(AudioObjectID)) {
        return std::nullopt;
    }
    // The list may have shrunk between the two calls, so it's cut to what was actually written.
    objects.resize(size / sizeof(AudioObjectID));
    for (AudioObjectID object : objects) {
        // An unreadable bundle id is an empty optional, which equals no string, so that process is
        // passed over.
        if (stringProperty(object, processBundleID) == bundleID) return object;
    }
    return std::nullopt;
}

std::optional<std::string> SoundMeter::stringProperty(AudioObjectID object, std::uint32_t selector) {
    std::optional<std::string> value;
    if (hal_->getStringProperty(object, address(selector), value) != noErr) return std::nullopt;
    return value;
}

// Adds up the frames that wait between rendering and hearing and divides by the rate: 480 + 480 +
// 960 from the device and 480 from its first stream are 2400 frames, or 0.05 s at 48 kHz. Without
// a default device or a usable rate the result is 0, so readings go out undelayed.
double SoundMeter::outputLatency() {
    const auto device = readUInt32Property(*hal_, systemObject, kDefaultOutput);
    if (!device) return 0;
    const auto rate = readFloat64(*hal_, *device, address(nominalSampleRate));
    // Written as a negation so that NaN is refused along with zero and negative rates.
    if (!rate || !(*rate > 0)) return 0;
    double total = double(frames(*hal_, *device, address(latency, scopeOutput))) +
                   double(frames(*hal_, *device, address(safetyOffset, scopeOutput))) +
                   double(frames(*hal_, *device, address(bufferFrameSize, scopeOutput)));
    AudioObjectID streams[8] = {};
    std::uint32_t size = sizeof(streams);
    if (hal_->getPropertyData(*device, address(audiohal::streams, scopeOutput), size, streams) == noErr &&
        size >= sizeof(AudioObjectID)) {
        total += double(frames(*hal_, streams[0], address(latency)));
    }
    return std::min(total / *rate, maximumLatency);
}

std::optional<bool> SoundMeter::ioStillRunning() {
    const auto pid = std::uint32_t(::getpid());
    AudioObjectID process = 0;
    std::uint32_t size = sizeof(process);
    // The process id travels as the qualifier, and the HAL answers with its process object. Object
    // 0 means it knows none, reported as unknown rather than as not running.
    if (hal_->getQualifiedPropertyData(systemObject, address(translatePIDToProcess), sizeof(pid), &pid, size,
                                       &process) != noErr ||
        size != sizeof(process) || process == 0) {
        return std::nullopt;
    }
    std::uint32_t running = 0;
    size = sizeof(running);
    if (hal_->getPropertyData(process, address(processIsRunning), size, &running) != noErr || size != sizeof(running)) {
        return std::nullopt;
    }
    return running != 0;
}

void SoundMeter::analyse(const AudioBufferList& input) {
    // One analysis step per block of a fixed size, whatever sizes the capture delivers.
    blocks_.add(input, [this](const AudioBufferList& block) { analysis_.analyse(block, gain(), sampleRate()); });
}

void SoundMeter::maintainDelay() {
    const double old = delay();
    const double now = std::max(0.0, outputLatency() - latencyAllowance);
    // The comparison is with the delay in use, so small drifts add up until they pass 20 ms: from
    // 0.100 s, 0.115 s is ignored and 0.130 s is taken.
    if (std::abs(now - old) <= delayTolerance) return;
    if (log) log("[meter] delay " + whole(old * 1000.0) + " -> " + whole(now * 1000.0) + " ms");
    delay_.store(now, std::memory_order_relaxed);
}

void SoundMeter::deliver(bool beat, const SoundBands& bands, float level) {
    if (!onLevel) return;
    // The reading carries its own copy of the callback and values, so it needs nothing from the
    // meter when it runs. The callback takes the level first, unlike deliver().
    auto reading = [callback = onLevel, beat, bands, level] { callback(level, beat, bands); };
    // Due at once: a plain post, without arming a timer for it.
    if (const double wait = delay(); wait > 0) {
        mainLoop_->postAfter(seconds(wait), std::move(reading));
    } else {
        mainLoop_->post(std::move(reading));
    }
}

}  // namespace brevanto::audio
