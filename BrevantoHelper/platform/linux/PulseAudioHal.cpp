/*
 * Keeps a picture of the PulseAudio server's sinks, sources and streams as plain records, builds a
 * property table from them, and answers property reads from that table without asking the server.
 * Library callbacks on the mainloop thread change the records under `mutex`, rebuild the table,
 * collect the listeners that are due and run them once the lock is released. Writes are checked
 * against the table and then sent as one server operation, whose answer is waited for. A capture
 * is built in a fixed order (tap, aggregate device, IO proc, start) and ends as a record stream on
 * a sink's monitor. After an outage a retry makes a new context, reads everything again and
 * restarts the captures that were recording.
 */
#include "platform/linux/PulseAudioHal.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include <unistd.h>

#include "core/log/Log.h"
#include "platform/AudioPropertyTable.h"
#include "runtime/BackOff.h"
#include "runtime/SerialQueue.h"

namespace brevanto {

using namespace audiohal;

namespace {

// A sink or a source in one shape, so that the table and the write code can treat both alike.
// `sink` has to be right, because it decides the id, the scope and which server call a write uses.
struct DeviceRecord {
    bool sink = true;
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    // A volume write has to give the server one value for each channel, so the count is kept with
    // the record.
    std::uint8_t channels = 2;
    // From 0 to 1, where 1 is PA_VOLUME_NORM.
    float volume = 0;
    bool muted = false;
    std::uint32_t transport = 0;
    bool running = false;
    std::uint32_t rate = 0;
    // As the server reported it. rebuild() turns it into frames, and only for a running device.
    std::uint64_t latencyUsec = 0;
    std::string monitorSource;  // a sink's monitor
};

// A record stream (source output): a process using a microphone.
struct StreamRecord {
    std::uint32_t source = 0;
    // Empty when the client gave no usable pid. An empty value compares unequal to every pid, so
    // such a stream is not taken for one of the helper's own.
    std::optional<std::uint32_t> pid;
    std::optional<std::string> binary;
    // A corked stream exists but is paused: it stays in the process list and reads as not running.
    bool corked = false;
};

// Sinks and sources have separate state enums, so recordOf() picks the matching overload. Idle and
// suspended devices both count as not running.
bool isRunning(const pa_sink_info& info) { return info.state == PA_SINK_RUNNING; }
bool isRunning(const pa_source_info& info) { return info.state == PA_SOURCE_RUNNING; }

// A process id as the property list writes it: decimal digits only, above 0.
std::optional<std::uint32_t> pidOf(const char* text) {
    // Missing and empty text both mean that there is no pid.
    if (!text || !*text) return std::nullopt;
    std::uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(*c - '0');
        // Checking after each digit keeps the 64-bit value far from overflowing, however long the
        // text is. "4294967296" is refused at its tenth digit, while "4294967295" passes.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    // Catches "0" and also "000", which pass the digit check.
    if (value == 0) return std::nullopt;
    return std::uint32_t(value);
}

// Serves source outputs and sink inputs, whose infos share these field names. The device index is
// the exception (`source` in one, `sink` in the other), so the caller passes it.
template <class Info>
StreamRecord streamOf(const Info& info, std::uint32_t device) {
    StreamRecord record;
    record.source = device;
    record.pid = pidOf(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID));
    // The library owns this text and it lasts no longer than the callback's info, so the record
    // takes a copy.
    if (const char* binary = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) {
        record.binary = std::string(binary);
    }
    record.corked = info.corked != 0;
    return record;
}

// One number for all channels: their average over PA_VOLUME_NORM, cut off at 1. With a norm of
// 65536, a left channel at 65536 and a right one at 32768 average 49152, which reads as 0.75.
float volumeOf(const pa_cvolume& volume) {
    const double value = double(pa_cvolume_avg(&volume)) / double(PA_VOLUME_NORM);
    return float(std::min(value, 1.0));  // the server allows more than 100 %
}

// Only `text`, a copy, is made lower case, so `part` must be given in lower case. The unsigned
// char matters: std::tolower is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool contains(std::string text, const char* part) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text.find(part) != std::string::npos;
}

// The order of the tests decides the result. A USB or Bluetooth bus wins over whatever the port is
// called, and the port name wins over other buses, so a device on bus "pci" with the active port
// "hdmi-output-0" reads as HDMI and not as built in.
std::uint32_t transportOf(pa_proplist* properties, const char* activePort) {
    const char* bus = pa_proplist_gets(properties, PA_PROP_DEVICE_BUS);
    const char* api = pa_proplist_gets(properties, PA_PROP_DEVICE_API);
    const std::string busText = bus ? bus : "";
    const std::string port = activePort ? activePort : "";
    if (busText == "usb") return fourCC("usb ");
    if (busText == "bluetooth") return fourCC("blue");
    if (contains(port, "hdmi")) return fourCC("hdmi");
    if (contains(port, "displayport")) return fourCC("dprt");
    // Reached only by ports that are neither HDMI nor DisplayPort: a bus other than the two above,
    // or ALSA without any bus, counts as built in.
    if (!busText.empty() || (api && std::string(api) == "alsa")) return fourCC("bltn");
    return fourCC("virt");  // null sinks and other software devices
}

// Copies out everything that is needed, because the info and its strings belong to the library and
// are valid only during the callback. The sink's monitor name is not set here, since sources have
// none; store() adds it.
template <class Info>
DeviceRecord recordOf(const Info& info, bool sink) {
    DeviceRecord record;
    record.sink = sink;
    record.index = info.index;
    record.name = info.name ? info.name : "";
    // Without a description the device is shown under its server name, so the name property always
    // has a text to give.
    record.description = info.description ? info.description : record.name;
    // A volume without channels falls back to the channel map, so that a later volume write still
    // has a channel count.
    record.channels = info.volume.channels > 0 ? info.volume.channels : info.channel_map.channels;
    record.volume = volumeOf(info.volume);
    record.muted = info.mute != 0;
    // A device without ports has no active port, and transportOf() then decides from the bus and
    // the API alone.
    record.transport = transportOf(info.proplist, info.active_port ? info.active_port->name : nullptr);
    record.running = isRunning(info);
    record.rate = info.sample_spec.rate;
    record.latencyUsec = info.latency;
    return record;
}

}  // namespace

// State shared by three kinds of thread: the mainloop thread with its callbacks, the callers of
// the public methods, and the reconnection queue. `context` is replaced after an outage, so once
// the mainloop runs it is read only with the mainloop lock held.
struct PulseAudioHal::Impl {
    // The longest single wait for the server. A call with several waits can take longer:
    // reconnect() waits once for the context and once more for the lists.
    Duration bound;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // The destructor stops the mainloop only if its thread was really started.
    bool started = false;

    // Guards what follows. Taken inside the library's callbacks, which hold the mainloop lock:
    // never take the mainloop lock while holding it.
    mutable std::mutex mutex;
    // One condition for every wait in this class: context state, loading, writes, sink refreshes
    // and capture state. Waiters are woken by each other's events, so each needs its own predicate
    // and the callbacks use notify_all.
    std::condition_variable changed;
    // A copy of the context's state, so that waiters can test it under `mutex` without the
    // mainloop lock.
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    // The current context left the good states (it never comes back; a new one is made).
    bool contextFailed = false;
    // The server went away and no new connection has been read yet: no devices, writes fail.
    bool gone = false;
    // Makes the connection again after an outage; set once the first connection is read.
    std::shared_ptr<RetryLoop> retry;
    std::string serverName;
    std::string serverVersion;
    // The defaults are kept as names and looked up at each use. A name whose device is not in the
    // maps resolves to id 0.
    std::string defaultSink;
    std::string defaultSource;
    std::map<std::uint32_t, DeviceRecord> sinks;
    std::map<std::uint32_t, DeviceRecord> sources;  // monitors left out
    std::map<std::uint32_t, StreamRecord> recordStreams;  // every record stream
    std::map<std::uint32_t, StreamRecord> playStreams;    // every playback stream; `source` is its sink
    std::uint32_t ownPID = std::uint32_t(::getpid());
    // Answers that load() still waits for. A list that ends in an error counts down as well.
    int loadsPending = 0;
    // Derived from the records by rebuild(). Whoever changes a record that shows here has to
    // rebuild before releasing `mutex`, or reads would return the old picture.
    AudioPropertyTable table;
    AudioListenerList listeners;
    // The level meter's captures, under `mutex`; a tap's stream and block only under the
    // mainloop lock.
    struct Tap {
        // The stream callbacks receive the Tap as userdata and reach the shared state through this
        // pointer. The Tap lives in a unique_ptr, so its address stays the same when ownership
        // moves into the map.
        Impl* impl = nullptr;
        TapDescription description;
        pa_stream* stream = nullptr;
        pa_stream_state_t state = PA_STREAM_UNCONNECTED;  // under `mutex`
        // The tap's own reference to the block, present only between start and stop. captured()
        // can use it without taking `mutex`, because both sides hold the mainloop lock.
        std::shared_ptr<const AudioIOBlock> block;
        std::string sink;            // whose latency the capture keeps current
        std::size_t sinceRefresh = 0;  // bytes
    };
    // Joins one tap to one IO proc. It exists only here: nothing is created on the server for it.
    // `proc` is 0 while there is none, and `started` becomes true only once the stream is ready.
    struct Aggregate {
        AudioObjectID tap = 0;
        AudioIOProcID proc = 0;
        std::shared_ptr<const AudioIOBlock> block;
        bool started = false;
    };
    // Ids for the objects made here. A tap or an aggregate gets its base plus the next number of
    // one shared counter: the first tap is 0x20000001, and an aggregate made right after it is
    // 0x30000002.
    static constexpr AudioObjectID kOwnProcess = 0x10000000u;
    static constexpr AudioObjectID kTapBase = 0x20000000u;
    static constexpr AudioObjectID kAggregateBase = 0x30000000u;
    // What the captures record: the server converts to it.
    static constexpr std::uint32_t kCaptureRate = 48000;
    static constexpr std::uint8_t kCaptureChannels = 2;
    std::map<AudioObjectID, std::unique_ptr<Tap>> taps;
    std::map<AudioObjectID, Aggregate> aggregates;
    std::uint32_t nextCapture = 1;
    // Starts at 1 because 0 means "no proc".
    AudioIOProcID nextProc = 1;
    std::uint64_t sinkRefreshes = 0;  // completed refreshes of the sink list
    // The write in flight; one at a time.
    std::mutex writing;
    // The answer to the write in flight, under `mutex`. There is one set of these, which is why
    // `writing` admits a single write at a time.
    bool opDone = false;
    bool opSuccess = false;
    int opError = 0;

    // The order matters. The retry is stopped first, then the mainloop thread, so that no callback
    // runs while the rest is taken apart and no lock is needed for it. The context goes before the
    // mainloop it runs on.
    ~Impl() {
        if (retry) retry->stop();
        if (loop && started) pa_threaded_mainloop_stop(loop);
        for (auto& [id, tap] : taps) forget(*tap);
        if (context) {
            // Disconnecting changes the context's state, which would call contextState() on a
            // half-destroyed object, so the callbacks come off first.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    // With `mutex` held, like the two lookups after it. The result is 0 when no sink has the name,
    // as with the empty default name during an outage.
    AudioObjectID idOfSink(const std::string& name) const {
        for (const auto& [index, record] : sinks) {
            if (record.name == name) return sinkID(index);
        }
        return 0;
    }
    AudioObjectID idOfSource(const std::string& name) const {
        for (const auto& [index, record] : sources) {
            if (record.name == name) return sourceID(index);
        }
        return 0;  // a monitor as the default input reads as none
    }
    // Turns an id back into its record: even ids are sinks, odd ids are sources, and the index is
    // (id - 2) / 2. Id 6 is sink 2 and id 7 is source 2. The pointer is good only while `mutex` is
    // held, since a callback may erase the record.
    DeviceRecord* record(AudioObjectID id) {
        // Ids 0 and 1 are no devices, and the subtraction below would wrap around for them.
        if (id < 2) return nullptr;
        auto& map = (id % 2 == 0) ? sinks : sources;
        auto found = map.find((id - 2) / 2);
        return found == map.end() ? nullptr : &found->second;
    }

    // The property table from the records. With `mutex` held.
    void rebuild() {
        // Starting from nothing makes objects disappear together with their records, so there is
        // no separate removal step for the table.
        table.objects.clear();
        std::vector<std::uint32_t> ids;
        for (const auto& [index, record] : sinks) ids.push_back(sinkID(index));
        for (const auto& [index, record] : sources) ids.push_back(sourceID(index));
        // Puts sinks and sources into one order by id: sinks 0 and 1 with source 0 are collected
        // as 2, 4, 3 and listed as 2, 3, 4.
        std::sort(ids.begin(), ids.end());
        auto& system = table.objects[systemObject];
        const AudioObjectID output = idOfSink(defaultSink);
        // The flag beside each value tells whether it can be written. It is true for the defaults,
        // volume and mute, which are the cases setPropertyData() handles.
        system[kDevices] = {ids, false};
        system[kDefaultOutput] = {output, true};
        system[kDefaultInput] = {idOfSource(defaultSource), true};
        system[kSystemOutput] = {output, true};
        // The processes recording from a microphone; level meters on a monitor and the helper's
        // own streams are no microphone users.
        std::vector<std::uint32_t> users;
        for (const auto& [index, stream] : recordStreams) {
            // Monitors are not kept in `sources`, so a stream recording from one fails this
            // lookup. A stream on a source that has not been read yet is left out too, and joins
            // at the rebuild that follows the source's arrival.
            if (sources.count(stream.source) == 0 || stream.pid == ownPID) continue;
            const AudioObjectID id = processID(index);
            users.push_back(id);
            auto& properties = table.objects[id];
            properties[address(processRunningInput)] = {std::uint32_t(stream.corked ? 0 : 1), false};
            properties[address(processIsRunning)] = {std::uint32_t(stream.corked ? 0 : 1), false};
            // Without a pid the property is left out, so that nobody reads a made-up 0.
            if (stream.pid) properties[address(processPID)] = {*stream.pid, false};
            if (stream.binary) properties[address(processBundleID)] = {stream.binary, false};
        }
        // Playback streams are processes that use audio but no microphone.
        for (const auto& [index, stream] : playStreams) {
            // The helper's own sounds are not listed as a process. Its pid still has an object,
            // made in rebuildCapture().
            if (stream.pid == ownPID) continue;
            const AudioObjectID id = playbackID(index);
            users.push_back(id);
            auto& properties = table.objects[id];
            properties[address(processRunningInput)] = {std::uint32_t(0), false};
            properties[address(processIsRunning)] = {std::uint32_t(stream.corked ? 0 : 1), false};
            if (stream.pid) properties[address(processPID)] = {*stream.pid, false};
            if (stream.binary) properties[address(processBundleID)] = {stream.binary, false};
        }
        table.objects[systemObject][kProcesses] = {users, false};
        // Has to run on every rebuild, because clearing the table also dropped the taps and the
        // helper's own process.
        rebuildCapture();
        for (const auto* map : {&sinks, &sources}) {
            for (const auto& [index, record] : *map) {
                const AudioObjectID id = record.sink ? sinkID(index) : sourceID(index);
                const std::uint32_t scope = record.sink ? scopeOutput : scopeInput;
                auto& properties = table.objects[id];
                // A device stands in as its own single stream: its id is the only entry in its own
                // direction, and the list for the other direction is empty.
                properties[address(streams, scopeOutput)] = {record.sink ? std::vector<std::uint32_t>{id}
                                                                         : std::vector<std::uint32_t>{},
                                                             false};
                properties[address(streams, scopeInput)] = {record.sink ? std::vector<std::uint32_t>{}
                                                                        : std::vector<std::uint32_t>{id},
                                                            false};
                properties[address(name)] = {std::optional<std::string>(record.description), false};
                properties[address(uid)] = {std::optional<std::string>(uidOf(record.name)), false};
                properties[address(transport)] = {record.transport, false};
                // Volume and mute exist only in the device's own scope, so a sink has none for
                // input and a source has none for output.
                properties[address(volume, scope)] = {record.volume, true};
                properties[address(mute, scope)] = {std::uint32_t(record.muted ? 1 : 0), true};
                properties[address(runningSomewhere)] = {std::uint32_t(record.running ? 1 : 0), false};
                // The device's latency stands for the whole sum; the stream adds nothing. An idle
                // device delays nothing: what it reports then is only its configured maximum.
                const std::uint64_t heard = record.running ? record.latencyUsec : 0;
                properties[address(nominalSampleRate)] = {double(record.rate), false};
                // Microseconds become frames at the device's rate: 20000 µs at 48000 Hz are 960
                // frames. `heard` is 64 bits wide, so the product does not overflow before the
                // division.
                properties[address(latency, scope)] = {std::uint32_t(heard * record.rate / 1000000u), false};
                properties[address(safetyOffset, scope)] = {std::uint32_t(0), false};
                properties[address(bufferFrameSize, scope)] = {std::uint32_t(0), false};
                // The latency without a direction is what a reader gets who treats the id as a
                // stream, as the stream lists above invite. It is 0 so that the same delay is not
                // added twice.
                properties[address(latency)] = {std::uint32_t(0), false};
            }
        }
    }

    // The captures' objects: taps with their uid and format, and the helper's own process. With
    // `mutex` held.
    void rebuildCapture() {
        // The helper counts as running while at least one capture is started.
        bool recording = false;
        for (const auto& [id, aggregate] : aggregates) recording = recording || aggregate.started;
        auto& own = table.objects[kOwnProcess];
        own[address(processPID)] = {ownPID, false};
        own[address(processIsRunning)] = {std::uint32_t(recording ? 1 : 0), false};
        for (const auto& [id, tap] : taps) {
            auto& properties = table.objects[id];
            properties[address(name)] = {std::optional<std::string>(tap->description.name), false};
            properties[address(tapUID)] = {std::optional<std::string>(tap->description.uuid), false};
            // Describes the same format that newStream() asks the server for. The two must change
            // together, or the reader would misread the samples.
            AudioStreamBasicDescription format;
            format.sampleRate = kCaptureRate;
            format.formatID = fourCC("lpcm");
            format.channelsPerFrame = kCaptureChannels;
            format.bitsPerChannel = 32;
            // Two interleaved channels of 4-byte floats make 8 bytes a frame, and a packet is one
            // frame.
            format.bytesPerFrame = 4 * kCaptureChannels;
            format.bytesPerPacket = format.bytesPerFrame;
            format.framesPerPacket = 1;
            // The table holds the structure as raw bytes, which a reader copies back into the same
            // type.
            std::vector<std::uint8_t> bytes(sizeof(format));
            std::memcpy(bytes.data(), &format, sizeof(format));
            properties[address(tapFormat)] = {std::move(bytes), false};
        }
    }

    // Connects a capture's stream and waits for it, at most the bound.
    OSStatus startCapture(AudioObjectID device, AudioIOProcID proc);

    // A new, unconnected stream for a tap, in the current context. Mainloop lock held.
    bool newStream(Tap& tap) {
        // Native-endian floats at a fixed rate and channel count, whatever the sink itself uses,
        // so the IO block has one format to handle.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kCaptureRate, kCaptureChannels};
        tap.stream = pa_stream_new(context, tap.description.name.c_str(), &spec, nullptr);
        // The tap then has no stream, which startCapture() checks before it uses one.
        if (!tap.stream) return false;
        // The library keeps this address without owning the tap, so forget() has to run before the
        // tap is freed.
        pa_stream_set_state_callback(tap.stream, captureState, &tap);
        pa_stream_set_read_callback(tap.stream, captured, &tap);
        return true;
    }

    // A tap's stream ends: no more callbacks, no more blocks. Mainloop lock held, or the
    // mainloop stopped.
    static void forget(Tap& tap) {
        // Makes a second call harmless, and covers a tap whose stream could not be made.
        if (!tap.stream) return;
        // The callbacks come off before the disconnect, because ending the stream changes its
        // state and would call captureState() again.
        pa_stream_set_state_callback(tap.stream, nullptr, nullptr);
        pa_stream_set_read_callback(tap.stream, nullptr, nullptr);
        // Only a stream that is connecting or ready can be disconnected. One that was not
        // connected, or has already ended, just loses its reference.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(tap.stream))) pa_stream_disconnect(tap.stream);
        pa_stream_unref(tap.stream);
        tap.stream = nullptr;
        tap.block.reset();
    }

    // Runs with the mainloop lock held and takes `mutex` inside it, which is the permitted order.
    // startCapture() waits for the state recorded here.
    static void captureState(pa_stream* stream, void* userdata) {
        auto* tap = static_cast<Tap*>(userdata);
        {
            std::lock_guard<std::mutex> held(tap->impl->mutex);
            tap->state = pa_stream_get_state(stream);
        }
        tap->impl->changed.notify_all();
    }

    // Each fragment goes to the IO block as one interleaved buffer, straight from the stream's
    // memory and on this thread, as a capture's IO thread would call it: one call at a time, and
    // no copy or hand-off per fragment.
    static void captured(pa_stream* stream, std::size_t, void* userdata) {
        auto* tap = static_cast<Tap*>(userdata);
        // One callback may stand for several fragments, so it reads until the stream has nothing
        // left.
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t length = 0;
            // A length of 0 means that there is nothing to read. Returning here is needed, because
            // dropping is allowed only after a peek that delivered something.
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
            // A NULL pointer with a length is a hole: dropped.
            if (data && tap->block) {
                const std::size_t frameBytes = kCaptureChannels * sizeof(float);
                // Cuts the length to whole frames of 8 bytes, so 1924 bytes are passed on as 1920.
                // The data points into the stream's memory and is gone after the drop below, so
                // the block has to copy what it wants to keep.
                const AudioBuffer buffer{kCaptureChannels, std::uint32_t(length / frameBytes * frameBytes), data};
                (*tap->block)(AudioBufferList{1, &buffer});
            }
            // Holes are dropped too. Without this the next peek would return the same fragment and
            // the loop would not end.
            pa_stream_drop(stream);
            // A sink's latency changes without an event: the meter re-checks it every 2 s.
            tap->sinceRefresh += length;
            // At 48000 frames a second and 8 bytes a frame, two seconds are 768000 bytes. Counting
            // bytes does without a timer, and no requests are made while nothing is captured.
            if (tap->sinceRefresh >= 2 * kCaptureRate * kCaptureChannels * sizeof(float) && !tap->sink.empty()) {
                tap->sinceRefresh = 0;
                // The answer arrives later in sinkUpdated(), which stores the new latency and runs
                // the sink's listeners. Dropping the operation's reference does not cancel it.
                if (auto* op = pa_context_get_sink_info_by_name(pa_stream_get_context(stream), tap->sink.c_str(),
                                                                sinkUpdated, tap->impl)) {
                    pa_operation_unref(op);
                }
            }
        }
    }

    // Entries go the same way as a change event. The end of the list is counted even when it
    // reports an error, so that refreshSinks() does not wait its full time for a list that failed.
    static void sinkRefreshed(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
        if (eol == 0) {
            sinkUpdated(c, info, eol, userdata);
            return;
        }
        auto* self = static_cast<Impl*>(userdata);
        {
            std::lock_guard<std::mutex> held(self->mutex);
            ++self->sinkRefreshes;
        }
        self->changed.notify_all();
    }

    // Reads every sink again, waiting at most the bound: the latency in the picture is only as
    // new as the sink's last event.
    void refreshSinks() {
        // The count is taken before the request goes out, so that an answer arriving before the
        // wait begins is still noticed.
        std::uint64_t before = 0;
        {
            std::lock_guard<std::mutex> held(mutex);
            before = sinkRefreshes;
        }
        pa_threaded_mainloop_lock(loop);
        pa_operation* op = pa_context_get_sink_info_list(context, sinkRefreshed, this);
        pa_threaded_mainloop_unlock(loop);
        if (!op) return;
        {
            std::unique_lock<std::mutex> held(mutex);
            // Waits without the mainloop lock, which the mainloop thread needs to deliver the
            // answer. A timeout is not reported: the latency then stays as it was.
            changed.wait_for(held, bound, [&] { return sinkRefreshes != before || gone; });
        }
        pa_threaded_mainloop_lock(loop);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop);
    }

    // Library callbacks: they run on the mainloop thread with its lock held, and only record,
    // ask the server for more, and post listener blocks.
    static void contextState(pa_context* c, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        AudioListenerList::Due due;
        std::shared_ptr<RetryLoop> retry;
        {
            std::lock_guard<std::mutex> held(self->mutex);
            // The old state tells an outage from a failed attempt. Only leaving READY begins an
            // outage; a connection that was not ready yet is reported by waitUntilReady() or
            // load().
            const pa_context_state_t previous = self->state;
            self->state = pa_context_get_state(c);
            if (!PA_CONTEXT_IS_GOOD(self->state)) self->contextFailed = true;
            // A connection that fails while being made again is the same outage.
            if (!PA_CONTEXT_IS_GOOD(self->state) && previous == PA_CONTEXT_READY && !self->gone) {
                // Still null when the server goes away before connect() has installed the retry.
                // connect() looks at `gone` afterwards to cover that case.
                retry = self->retry;
                // The server went away: no devices, no defaults, and every listener hears it.
                self->gone = true;
                self->sinks.clear();
                self->sources.clear();
                self->recordStreams.clear();
                self->playStreams.clear();
                self->defaultSink.clear();
                self->defaultSource.clear();
                self->rebuild();
                self->listeners.collect(systemObject, kDevices, due);
                self->listeners.collect(systemObject, kDefaultOutput, due);
                self->listeners.collect(systemObject, kDefaultInput, due);
            }
        }
        self->changed.notify_all();
        // Listeners are collected under `mutex` but run after it is released, because a block may
        // call back into this class, where every read takes `mutex`. The other callbacks do the
        // same.
        AudioListenerList::run(due);
        if (retry) {
            log("[audio] the sound server went away; connecting again once it is back");
            retry->begin();
        }
    }

    // Used while loading only: it stores records without a rebuild or listeners, since load()
    // builds the table once when all the lists are in.
    template <class Info>
    static void listed(const Info* info, int eol, void* userdata, bool sink) {
        auto* self = static_cast<Impl*>(userdata);
        {
            std::lock_guard<std::mutex> held(self->mutex);
            // The last call of a list carries no record. It is positive at the end and negative on
            // an error, and both count down so that load() is not held up.
            if (eol != 0) {
                --self->loadsPending;
            } else if (info) {
                self->store(*info, sink);
            }
        }
        if (eol != 0) self->changed.notify_all();
    }
    static void sinkListed(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        listed(info, eol, userdata, true);
    }
    static void sourceListed(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        listed(info, eol, userdata, false);
    }
    static void streamListed(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        {
            std::lock_guard<std::mutex> held(self->mutex);
            if (eol != 0) {
                --self->loadsPending;
            } else if (info) {
                // Streams on monitors are stored as well; rebuild() decides which of them show.
                self->recordStreams[info->index] = streamOf(*info, info->source);
            }
        }
        if (eol != 0) self->changed.notify_all();
    }
    static void playStreamListed(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        {
            std::lock_guard<std::mutex> held(self->mutex);
            if (eol != 0) {
                --self->loadsPending;
            } else if (info) {
                self->playStreams[info->index] = streamOf(*info, info->sink);
            }
        }
        if (eol != 0) self->changed.notify_all();
    }
    static void playStreamUpdated(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        // A stream that vanished before the server could answer ends up here with an error, and
        // nothing is stored for it.
        if (eol != 0 || !info) return;
        auto* self = static_cast<Impl*>(userdata);
        AudioListenerList::Due due;
        {
            std::lock_guard<std::mutex> held(self->mutex);
            // Looked up before the record is written, since afterwards every stream would seem
            // known.
            const bool known = self->playStreams.count(info->index) > 0;
            self->playStreams[info->index] = streamOf(*info, info->sink);
            self->rebuild();
            if (known) self->listeners.collectObject(playbackID(info->index), due);
            self->listeners.collect(systemObject, kProcesses, due);
        }
        AudioListenerList::run(due);
    }
    static void streamUpdated(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        if (eol != 0 || !info) return;
        auto* self = static_cast<Impl*>(userdata);
        AudioListenerList::Due due;
        {
            std::lock_guard<std::mutex> held(self->mutex);
            // As with playback streams, a new one has no listeners of its own yet. The process
            // list is announced even for a known stream, because moving from a monitor to a
            // microphone puts it into the list without its being new.
            const bool known = self->recordStreams.count(info->index) > 0;
            self->recordStreams[info->index] = streamOf(*info, info->source);
            self->rebuild();
            if (known) self->listeners.collectObject(processID(info->index), due);
            self->listeners.collect(systemObject, kProcesses, due);
        }
        AudioListenerList::run(due);
    }
    static void serverLoaded(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        {
            std::lock_guard<std::mutex> held(self->mutex);
            // A null info means that the request failed. The names stay as they were, and the
            // answer still counts down.
            if (info) self->storeServer(*info);
            --self->loadsPending;
        }
        self->changed.notify_all();
    }

    // The unused flag gives both overloads the same shape, so that the templates can call store()
    // for either kind.
    void store(const pa_sink_info& info, bool) {
        sinks[info.index] = recordOf(info, true);
        // The name that startCapture() records from. Without it a capture of this sink is refused.
        sinks[info.index].monitorSource = info.monitor_source_name ? info.monitor_source_name : "";
    }
    static bool isMonitor(const pa_sink_info&) { return false; }
    // A source that belongs to a sink only plays back what the sink outputs, so it is no
    // microphone.
    static bool isMonitor(const pa_source_info& info) { return info.monitor_of_sink != PA_INVALID_INDEX; }
    void store(const pa_source_info& info, bool) {
        if (isMonitor(info)) return;
        sources[info.index] = recordOf(info, false);
    }
    void storeServer(const pa_server_info& info) {
        serverName = info.server_name ? info.server_name : "";
        serverVersion = info.server_version ? info.server_version : "";
        defaultSink = info.default_sink_name ? info.default_sink_name : "";
        defaultSource = info.default_source_name ? info.default_source_name : "";
    }

    // A device changed or appeared: its listeners run, or the device list's when it is new.
    template <class Info>
    static void updated(const Info* info, int eol, void* userdata, bool sink) {
        // The closing call of each answer brings no record, and neither does an answer about a
        // device that has gone in the meantime.
        if (eol != 0 || !info) return;
        auto* self = static_cast<Impl*>(userdata);
        AudioListenerList::Due due;
        {
            std::lock_guard<std::mutex> held(self->mutex);
            if (isMonitor(*info)) return;
            const AudioObjectID id = sink ? sinkID(info->index) : sourceID(info->index);
            const bool known = self->record(id) != nullptr;
            // The default ids are taken before the record is stored, because the device may be the
            // one a default already names. If the default sink's name was unknown, this is 0, and
            // storing sink 0 makes it 2, which defaultsMoved() then announces.
            const AudioObjectID output = self->idOfSink(self->defaultSink);
            const AudioObjectID input = self->idOfSource(self->defaultSource);
            self->store(*info, sink);
            self->rebuild();
            if (known) {
                self->listeners.collectObject(id, due);
            } else {
                self->listeners.collect(systemObject, kDevices, due);
            }
            self->defaultsMoved(output, input, due);
        }
        AudioListenerList::run(due);
    }
    static void sinkUpdated(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        updated(info, eol, userdata, true);
    }
    static void sourceUpdated(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        updated(info, eol, userdata, false);
    }
    static void serverUpdated(pa_context*, const pa_server_info* info, void* userdata) {
        if (!info) return;
        auto* self = static_cast<Impl*>(userdata);
        AudioListenerList::Due due;
        {
            std::lock_guard<std::mutex> held(self->mutex);
            // Old and new defaults are compared as ids and not as names. A new default whose
            // device has not been read yet resolves to 0 for now, and updated() announces it when
            // the device arrives.
            const AudioObjectID output = self->idOfSink(self->defaultSink);
            const AudioObjectID input = self->idOfSource(self->defaultSource);
            self->storeServer(*info);
            self->rebuild();
            self->defaultsMoved(output, input, due);
        }
        AudioListenerList::run(due);
    }

    // With `mutex` held, after a rebuild.
    void defaultsMoved(AudioObjectID output, AudioObjectID input, AudioListenerList::Due& due) const {
        if (idOfSink(defaultSink) != output) listeners.collect(systemObject, kDefaultOutput, due);
        if (idOfSource(defaultSource) != input) listeners.collect(systemObject, kDefaultInput, due);
    }

    // An event brings only a kind and an index, so for new and changed objects the server is asked
    // for the details and the matching callback stores them. A removal needs no question and is
    // handled at once.
    static void subscribed(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (auto* op = pa_context_get_server_info(c, serverUpdated, self)) pa_operation_unref(op);
            return;
        }
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                AudioListenerList::Due due;
                {
                    std::lock_guard<std::mutex> held(self->mutex);
                    // Nothing was known under this index, so the table is unchanged and nobody
                    // needs to hear of it.
                    if (self->playStreams.erase(index) == 0) return;
                    self->rebuild();
                    self->listeners.collect(systemObject, kProcesses, due);
                }
                AudioListenerList::run(due);
            } else if (auto* op = pa_context_get_sink_input_info(c, index, playStreamUpdated, self)) {
                pa_operation_unref(op);
            }
            return;
        }
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                AudioListenerList::Due due;
                {
                    std::lock_guard<std::mutex> held(self->mutex);
                    if (self->recordStreams.erase(index) == 0) return;
                    self->rebuild();
                    self->listeners.collect(systemObject, kProcesses, due);
                }
                AudioListenerList::run(due);
            } else if (auto* op = pa_context_get_source_output_info(c, index, streamUpdated, self)) {
                pa_operation_unref(op);
            }
            return;
        }
        const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
        // Other kinds of object are not shown in the table.
        if (!sink && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            AudioListenerList::Due due;
            {
                std::lock_guard<std::mutex> held(self->mutex);
                // Read before the erase: when the default device itself is removed, its id becomes
                // 0 and the default's listeners have to hear that too.
                const AudioObjectID output = self->idOfSink(self->defaultSink);
                const AudioObjectID input = self->idOfSource(self->defaultSource);
                // A monitor was never a device: nothing to remove.
                if ((sink ? self->sinks : self->sources).erase(index) == 0) return;
                self->rebuild();
                self->listeners.collect(systemObject, kDevices, due);
                self->defaultsMoved(output, input, due);
            }
            AudioListenerList::run(due);
            return;
        }
        pa_operation* op = sink ? pa_context_get_sink_info_by_index(c, index, sinkUpdated, self)
                                : pa_context_get_source_info_by_index(c, index, sourceUpdated, self);
        if (op) pa_operation_unref(op);
    }

    static void operationDone(pa_context* c, int success, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // The error belongs to the context and later calls may change it, so it is read here,
        // where the callback already holds the mainloop lock.
        const int error = success ? 0 : pa_context_errno(c);
        {
            std::lock_guard<std::mutex> held(self->mutex);
            self->opDone = true;
            self->opSuccess = success != 0;
            self->opError = error;
        }
        self->changed.notify_all();
    }

    // Runs one server operation and waits for its answer, at most `bound`.
    template <class Start>
    OSStatus run(Start start) {
        // Held from start to answer, so that two writers cannot mix up the one set of results.
        // This must not be called on the mainloop thread, which would then wait for an answer that
        // only it can deliver.
        std::lock_guard<std::mutex> one(writing);
        {
            std::lock_guard<std::mutex> held(mutex);
            if (gone) return PA_ERR_CONNECTIONTERMINATED;
            // Cleared before the request is made, since the answer can come as soon as the
            // mainloop lock is released.
            opDone = false;
            opSuccess = false;
            opError = 0;
        }
        pa_threaded_mainloop_lock(loop);
        pa_operation* op = start(context);
        const int startError = op ? 0 : pa_context_errno(context);
        pa_threaded_mainloop_unlock(loop);
        // The request could not even be sent. An error code of 0 is replaced, so that this is not
        // mistaken for success.
        if (!op) return startError != 0 ? startError : PA_ERR_UNKNOWN;

        OSStatus status = PA_ERR_TIMEOUT;
        {
            std::unique_lock<std::mutex> held(mutex);
            changed.wait_for(held, bound, [this] { return opDone || gone; });
            // An answer that did arrive counts, even if the connection was lost right after it.
            if (opDone) {
                status = opSuccess ? noErr : (opError != 0 ? opError : PA_ERR_UNKNOWN);
            } else if (gone) {
                status = PA_ERR_CONNECTIONTERMINATED;
            }
        }
        pa_threaded_mainloop_lock(loop);
        // After a timeout the answer may still be on its way. Cancelling keeps its callback from
        // filling in the result of the next write.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop);
        return status;
    }

    // Loads the server's picture and follows its changes; false when it does not answer in time.
    bool load() {
        pa_threaded_mainloop_lock(loop);
        // The subscription goes out ahead of the lists, so a change that happens while they are
        // being read still brings an event and is not lost.
        pa_context_set_subscribe_callback(context, subscribed, this);
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                 PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                 PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
        pa_operation* ops[] = {
            pa_context_subscribe(context, mask, nullptr, nullptr),
            pa_context_get_server_info(context, serverLoaded, this),
            pa_context_get_sink_info_list(context, sinkListed, this),
            pa_context_get_source_info_list(context, sourceListed, this),
            pa_context_get_source_output_info_list(context, streamListed, this),
            pa_context_get_sink_input_info_list(context, playStreamListed, this),
        };
        {
            std::lock_guard<std::mutex> held(mutex);
            // Five lists and answers report back; the subscription has no callback and is not
            // counted. The mainloop lock is still held here, so no answer can count down before
            // the number is set.
            loadsPending = 5;
        }
        bool made = true;
        // The references are dropped for all operations even when one is missing. Those that were
        // sent continue without them.
        for (auto* op : ops) {
            if (op) {
                pa_operation_unref(op);
            } else {
                made = false;
            }
        }
        pa_threaded_mainloop_unlock(loop);
        if (!made) return false;
        std::unique_lock<std::mutex> held(mutex);
        // A lost context ends the wait early. A failure may leave the maps half filled, which
        // reconnect() clears before the next try.
        if (!changed.wait_for(held, bound, [this] { return loadsPending <= 0 || contextFailed; }) || contextFailed) {
            return false;
        }
        rebuild();
        return true;
    }

    // Makes a context and starts connecting it to the session's server (never one started for
    // us). With the mainloop lock held, or before the mainloop runs.
    bool openContext() {
        {
            // Reset before connecting, because the new context may report a state during the
            // connect call. `mutex` is released again by then, since contextState() takes it.
            std::lock_guard<std::mutex> held(mutex);
            state = PA_CONTEXT_UNCONNECTED;
            contextFailed = false;
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Brevanto");
        if (!context) return false;
        pa_context_set_state_callback(context, contextState, this);
        // The server named by PULSE_SERVER, else the session's.
        return pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }

    // Waits at most the bound for the context to be ready; false when it failed or is late.
    bool waitUntilReady() {
        // A state that can no longer lead to a connection ends the wait at once, so a refused
        // connection does not use up the whole bound.
        std::unique_lock<std::mutex> held(mutex);
        changed.wait_for(held, bound, [&] { return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state); });
        return state == PA_CONTEXT_READY;
    }

    // One try at the server after an outage, on the reconnection's queue: a new context, the
    // whole picture read again, and then the listeners of everything that may have changed.
    bool reconnect() {
        {
            // A failed earlier try may have stored part of the lists. Without clearing them,
            // devices that no longer exist could stay in the picture.
            std::lock_guard<std::mutex> held(mutex);
            sinks.clear();
            sources.clear();
            recordStreams.clear();
            playStreams.clear();
            defaultSink.clear();
            defaultSource.clear();
        }
        pa_threaded_mainloop_lock(loop);
        // The old context loses its callbacks before it is closed, so that its end is not taken
        // for a failure of the new connection.
        if (context) {
            // The captures' streams keep the old context for as long as they exist.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            // If no new context can be made, the next try and the destructor must not touch the
            // old one again.
            context = nullptr;
        }
        const bool opened = openContext();
        pa_threaded_mainloop_unlock(loop);
        // Both waits happen after the mainloop lock is released, because the mainloop thread needs
        // it to make progress. On false the outage continues and the retry may call again.
        if (!opened || !waitUntilReady() || !load()) return false;

        AudioListenerList::Due due;
        {
            std::lock_guard<std::mutex> held(mutex);
            // Cleared only now that the whole picture is read. Until here writes and new taps are
            // refused with "connection terminated".
            gone = false;
            rebuild();
            listeners.collect(systemObject, kDevices, due);
            listeners.collect(systemObject, kDefaultOutput, due);
            listeners.collect(systemObject, kDefaultInput, due);
            listeners.collect(systemObject, kProcesses, due);
        }
        changed.notify_all();
        AudioListenerList::run(due);
        log("[audio] the sound server is back: " + description());
        // Comes last, because startCapture() looks up the sinks in the new picture and refuses
        // while `gone` is set.
        resumeCaptures();
        return true;
    }

    // The level meter's captures died with the old connection: each gets a new stream, and
    // the ones that were recording record again. One that listened to a single program cannot:
    // that program's stream is gone too.
    void resumeCaptures() {
        // The captures are noted first and started after both locks are released, since
        // startCapture() takes the locks itself and waits for the mainloop thread.
        std::vector<std::pair<AudioObjectID, AudioIOProcID>> recording;
        pa_threaded_mainloop_lock(loop);
        {
            std::lock_guard<std::mutex> held(mutex);
            for (auto& [id, aggregate] : aggregates) {
                if (!aggregate.started) continue;
                // Left true, startCapture() would take the capture for a running one and return
                // without connecting.
                aggregate.started = false;
                recording.emplace_back(id, aggregate.proc);
            }
            for (auto& [id, tap] : taps) {
                forget(*tap);
                // startCapture() accepts only an unconnected stream, and the old stream left a
                // different state behind. If no stream can be made, startCapture() reports it for
                // the captures that were recording.
                tap->state = PA_STREAM_UNCONNECTED;
                newStream(*tap);
            }
            rebuild();
        }
        pa_threaded_mainloop_unlock(loop);
        for (const auto& [device, proc] : recording) {
            // A capture that fails here keeps its tap and its aggregate but is not started, and
            // the others are still tried.
            if (const OSStatus status = startCapture(device, proc); status != 0) {
                log("[audio] the level meter cannot listen again: " + std::to_string(status));
            }
        }
    }

    std::string description() const {
        std::lock_guard<std::mutex> held(mutex);
        const std::string name = serverName == "pulseaudio" ? "PulseAudio" : serverName;
        return name + " " + serverVersion;
    }
};

namespace {

// Tries to reach a server that went away; never destroyed, so that the last reference to a
// connection may go inside one of its tries.
ExecutorPtr reconnectQueue() {
    // One queue, made at the first use, serves the retries of all connections. Waiting for the
    // server here blocks neither a caller nor the mainloop thread.
    static auto* queue = new ExecutorPtr(SerialQueue::create("brevanto.pulse"));
    return *queue;
}

}  // namespace

// Returns null at the first step that fails; Impl's destructor then takes apart whatever was made
// until then. It can wait up to twice the bound, once for the context and once for the lists.
std::shared_ptr<PulseAudioHal> PulseAudioHal::connect(Duration bound) {
    auto impl = std::make_shared<Impl>();
    impl->bound = bound;
    impl->loop = pa_threaded_mainloop_new();
    if (!impl->loop) return nullptr;
    // No lock is needed here, as the mainloop thread does not run yet.
    if (!impl->openContext()) return nullptr;
    if (pa_threaded_mainloop_start(impl->loop) < 0) return nullptr;
    impl->started = true;
    if (!impl->waitUntilReady() || !impl->load()) return nullptr;

    // Impl owns the retry, so a strong reference inside the retry would keep both alive for ever.
    std::weak_ptr<Impl> weak = impl;
    auto retry = RetryLoop::create(reconnectQueue(), BackOff(firstReconnectWait, longestReconnectWait), [weak] {
        auto self = weak.lock();
        // With Impl gone there is nothing left to connect, and reporting success ends the tries.
        return !self || self->reconnect();
    });
    {
        // Taken so that contextState() sees either no retry, in which case `gone` is found set
        // below, or the finished one, which it begins itself.
        std::lock_guard<std::mutex> held(impl->mutex);
        impl->retry = std::move(retry);
        // Gone before the tries could be armed: start them now.
        if (impl->gone) impl->retry->begin();
    }
    return std::shared_ptr<PulseAudioHal>(new PulseAudioHal(std::move(impl)));
}

PulseAudioHal::PulseAudioHal(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseAudioHal::~PulseAudioHal() = default;

std::string PulseAudioHal::describe() const { return impl_->description(); }

// False from the moment the connection is lost until the new one has been read completely, not
// merely until a context is ready.
bool PulseAudioHal::connected() const {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return !impl_->gone;
}

// Rewrites Bluetooth addresses inside a device name with dashes and leaves the rest alone:
// "bluez_sink.AA_BB_CC_DD_EE_FF.a2dp_sink" becomes "bluez_sink.AA-BB-CC-DD-EE-FF.a2dp_sink". Names
// shorter than the 17 characters of an address come back unchanged.
std::string PulseAudioHal::uidOf(const std::string& name) {
    std::string uid = name;
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // HH_HH_HH_HH_HH_HH becomes HH-HH-HH-HH-HH-HH.
    for (std::size_t at = 0; at + 17 <= uid.size(); ++at) {
        bool address = true;
        for (std::size_t i = 0; i < 17 && address; ++i) {
            // Every third character has to be an underscore and the others hex digits, so the
            // separators sit at 2, 5, 8, 11 and 14.
            address = (i % 3 == 2) ? uid[at + i] == '_' : hex(uid[at + i]);
        }
        if (!address) continue;
        for (std::size_t i = 2; i < 17; i += 3) uid[at + i] = '-';
        // With the loop's own step this moves 17 characters on, just past the address.
        at += 16;
    }
    return uid;
}

// This and the next four methods take only `mutex` and read the table, so they return without
// waiting for the server.
bool PulseAudioHal::hasProperty(AudioObjectID object, const AudioPropertyAddress& a) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return impl_->table.has(object, a);
}

OSStatus PulseAudioHal::isPropertySettable(AudioObjectID object, const AudioPropertyAddress& a, bool& settable) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return impl_->table.isSettable(object, a, settable);
}

// The size holds for the table of this moment. A callback may rebuild it before the data is read,
// and a list can then have a different length.
OSStatus PulseAudioHal::getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& a,
                                            std::uint32_t& size) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return impl_->table.dataSize(object, a, size);
}

OSStatus PulseAudioHal::getPropertyData(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t& size,
                                        void* data) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return impl_->table.data(object, a, size, data);
}

OSStatus PulseAudioHal::getStringProperty(AudioObjectID object, const AudioPropertyAddress& a,
                                          std::optional<std::string>& value) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return impl_->table.text(object, a, value);
}

// Checks the write and copies what it needs under `mutex`, then talks to the server without it.
// The table is not changed here: the new value shows up once the server's change event has been
// read back, so a read right after a successful write can still give the old value.
OSStatus PulseAudioHal::setPropertyData(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t size,
                                        const void* data) {
    Impl& impl = *impl_;
    AudioPropertyValue value;
    DeviceRecord target;
    std::string defaultName;
    {
        std::lock_guard<std::mutex> held(impl.mutex);
        if (const OSStatus status = impl.table.decodeWrite(object, a, size, data, value); status != noErr) {
            return status;
        }
        if (object == systemObject) {
            const auto id = std::get<std::uint32_t>(value);
            const DeviceRecord* device = impl.record(id);
            // Only the default input takes a source; the other two defaults take a sink. A
            // microphone offered as the default output is refused here, and so is id 0, which has
            // no record.
            const bool wantsSink = a.selector != defaultInput;
            if (!device || device->sink != wantsSink) return badDevice;
            // Event sounds follow the default sink: there is nothing more to move.
            if (a.selector == defaultSystemOutput) return noErr;
            defaultName = device->name;
        } else {
            const DeviceRecord* device = impl.record(object);
            if (!device) return badObject;
            // A copy, because the record may change or vanish while the operation is under way.
            target = *device;
        }
    }

    OSStatus status = noErr;
    if (object == systemObject) {
        const bool sink = a.selector == defaultOutput;
        status = impl.run([&](pa_context* c) {
            return sink ? pa_context_set_default_sink(c, defaultName.c_str(), Impl::operationDone, &impl)
                        : pa_context_set_default_source(c, defaultName.c_str(), Impl::operationDone, &impl);
        });
    } else if (a.selector == volume) {
        const float asked = std::get<float>(value);
        // Written as a negated comparison so that NaN becomes 0 along with the negative values.
        // Values above 1 are cut to 1.
        const float level = !(asked > 0.0f) ? 0.0f : std::min(asked, 1.0f);
        pa_cvolume cv;
        // Every channel gets the same level, so a difference between left and right is evened out.
        // A level of 0.5 becomes 32768 with a norm of 65536.
        pa_cvolume_set(&cv, target.channels, pa_volume_t(std::lround(double(level) * PA_VOLUME_NORM)));
        status = impl.run([&](pa_context* c) {
            return target.sink ? pa_context_set_sink_volume_by_index(c, target.index, &cv, Impl::operationDone, &impl)
                               : pa_context_set_source_volume_by_index(c, target.index, &cv, Impl::operationDone,
                                                                       &impl);
        });
    } else {
        // What remains is mute, since volume and mute are the only values that rebuild() marks as
        // writable on a device. Any number other than 0 mutes.
        const int muted = std::get<std::uint32_t>(value) != 0 ? 1 : 0;
        status = impl.run([&](pa_context* c) {
            return target.sink ? pa_context_set_sink_mute_by_index(c, target.index, muted, Impl::operationDone, &impl)
                               : pa_context_set_source_mute_by_index(c, target.index, muted, Impl::operationDone,
                                                                     &impl);
        });
    }
    return status;
}

OSStatus PulseAudioHal::addPropertyListenerBlock(AudioObjectID object, const AudioPropertyAddress& a,
                                                 ExecutorPtr queue, AudioListenerBlock block) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    // The object has to exist now: a device or stream that has already gone is refused.
    if (impl_->table.objects.count(object) == 0) return badObject;
    if (!queue || !block) return illegalOperation;
    impl_->listeners.add(object, a, std::move(queue), std::move(block));
    return noErr;
}

OSStatus PulseAudioHal::removePropertyListenerBlock(AudioObjectID object, const AudioPropertyAddress& a,
                                                    ExecutorPtr queue, AudioListenerBlock block) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    // Unlike adding, removing does not need the object in the table, so a listener can still be
    // taken off after its device has gone.
    return impl_->listeners.remove(object, a, queue, block);
}


}  // namespace brevanto

namespace brevanto {

// The level meter's capture.

OSStatus PulseAudioHal::getQualifiedPropertyData(AudioObjectID object, const AudioPropertyAddress& a,
                                                 std::uint32_t qualifierSize, const void* qualifier,
                                                 std::uint32_t& size, void* data) {
    // Only the translation from a pid uses the qualifier; everything else is an ordinary read.
    if (a.selector != translatePIDToProcess) return getPropertyData(object, a, size, data);
    if (object != systemObject) return badObject;
    if (qualifierSize != sizeof(std::uint32_t) || !qualifier || size < sizeof(AudioObjectID) || !data) {
        return badPropertySize;
    }
    std::uint32_t pid = 0;
    // Copied, because the caller's bytes need not be aligned for a 32-bit number.
    std::memcpy(&pid, qualifier, sizeof(pid));
    // Stays 0 when no stream belongs to the pid. That is an answer and not an error, so callers
    // have to test the id as well as the status.
    AudioObjectID found = 0;
    {
        std::lock_guard<std::mutex> held(impl_->mutex);
        if (pid == impl_->ownPID) {
            found = Impl::kOwnProcess;
        } else {
            // Playback streams come first, because createProcessTap() accepts no others. If a
            // program has several, the one with the lowest index is returned, as the map is
            // ordered.
            for (const auto& [index, stream] : impl_->playStreams) {
                if (stream.pid == pid) {
                    found = playbackID(index);
                    break;
                }
            }
            for (const auto& [index, stream] : impl_->recordStreams) {
                if (found == 0 && stream.pid == pid) found = processID(index);
            }
        }
    }
    std::memcpy(data, &found, sizeof(found));
    size = sizeof(found);
    return noErr;
}

// Gives PulseAudio's own text for a status. The interface's codes are mapped to the nearest server
// error, positive server codes are used as they are, and success or an unknown code gives an empty
// string.
std::string PulseAudioHal::statusReason(OSStatus status) const {
    int error = 0;
    switch (status) {
        case badObject:
        case badDevice:
            error = PA_ERR_NOENTITY;
            break;
        case unknownProperty:
        case illegalOperation:
            error = PA_ERR_NOTSUPPORTED;
            break;
        case badPropertySize:
            error = PA_ERR_INVALID;
            break;
        case unspecified:
            error = PA_ERR_UNKNOWN;
            break;
        default:
            if (status > 0 && status < PA_ERR_MAX) error = status;
    }
    if (error == 0) return {};
    const char* text = pa_strerror(error);
    return text ? std::string(text) : std::string();
}

// Prepares a stream but does not connect it: recording begins with startDevice(). The tap's id is
// 0 whenever this fails.
OSStatus PulseAudioHal::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
    Impl& impl = *impl_;
    tap = 0;
    {
        std::lock_guard<std::mutex> held(impl.mutex);
        if (impl.gone) return PA_ERR_CONNECTIONTERMINATED;
        // Every process must be a playback stream that exists now. The two top bits mark the kind
        // and the lower 30 hold the server's index, so 0x40000005 is playback stream 5, while a
        // recording process is refused.
        for (AudioObjectID process : description.processes) {
            const bool playback = (process & 0xC0000000u) == 0x40000000u;
            if (!playback || impl.playStreams.count(process & 0x3FFFFFFFu) == 0) return badObject;
        }
    }
    auto made = std::make_unique<Impl::Tap>();
    made->impl = &impl;
    made->description = description;
    // `mutex` is not held here, because the mainloop lock must not be taken inside it.
    pa_threaded_mainloop_lock(impl.loop);
    const int error = impl.newStream(*made) ? 0 : pa_context_errno(impl.context);
    pa_threaded_mainloop_unlock(impl.loop);
    if (!made->stream) return error != 0 ? error : PA_ERR_UNKNOWN;

    {
        std::lock_guard<std::mutex> held(impl.mutex);
        tap = Impl::kTapBase + impl.nextCapture++;
        // Only the pointer moves, so the address that the stream callbacks were given stays valid.
        impl.taps[tap] = std::move(made);
        impl.rebuild();
    }
    // What the meter reads next is the output's latency.
    impl.refreshSinks();
    return noErr;
}

// The tap leaves the map first, so that no new call can find it. Its stream ends under the
// mainloop lock, and the memory goes only at the return, when no callback can reach it. An
// aggregate that still names the tap stays, but can no longer be started.
OSStatus PulseAudioHal::destroyProcessTap(AudioObjectID tap) {
    Impl& impl = *impl_;
    std::unique_ptr<Impl::Tap> gone;
    {
        std::lock_guard<std::mutex> held(impl.mutex);
        auto found = impl.taps.find(tap);
        if (found == impl.taps.end()) return badObject;
        gone = std::move(found->second);
        impl.taps.erase(found);
        impl.rebuild();
    }
    pa_threaded_mainloop_lock(impl.loop);
    Impl::forget(*gone);
    pa_threaded_mainloop_unlock(impl.loop);
    return noErr;
}

// Pairs the aggregate with an existing tap by comparing uids, and accepts exactly one tap. There
// is no rebuild, because an aggregate has no properties of its own in the table.
OSStatus PulseAudioHal::createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& device) {
    Impl& impl = *impl_;
    device = 0;
    std::lock_guard<std::mutex> held(impl.mutex);
    if (description.taps.size() != 1) return illegalOperation;
    for (const auto& [id, tap] : impl.taps) {
        if (tap->description.uuid != description.taps[0].uid) continue;
        device = Impl::kAggregateBase + impl.nextCapture++;
        impl.aggregates[device].tap = id;
        return noErr;
    }
    return badObject;
}

OSStatus PulseAudioHal::destroyAggregateDevice(AudioObjectID device) {
    Impl& impl = *impl_;
    bool started = false;
    AudioIOProcID proc = 0;
    {
        std::lock_guard<std::mutex> held(impl.mutex);
        auto found = impl.aggregates.find(device);
        if (found == impl.aggregates.end()) return badObject;
        // Copied out because stopDevice() locks `mutex` itself, and locking it twice on one thread
        // would hang.
        started = found->second.started;
        proc = found->second.proc;
    }
    if (started) stopDevice(device, proc);
    std::lock_guard<std::mutex> held(impl.mutex);
    impl.aggregates.erase(device);
    impl.rebuild();
    return noErr;
}

OSStatus PulseAudioHal::createIOProcID(AudioObjectID device, ExecutorPtr queue, AudioIOBlock block,
                                       AudioIOProcID& proc) {
    proc = 0;
    std::lock_guard<std::mutex> held(impl_->mutex);
    auto found = impl_->aggregates.find(device);
    if (found == impl_->aggregates.end()) return badObject;
    // A queue is required, but the block does not run on it: captured() calls the block on the
    // mainloop thread, so the block must be quick and must not wait for the server.
    if (!queue || !block) return illegalOperation;
    if (found->second.proc != 0) return illegalOperation;  // one proc per capture
    proc = impl_->nextProc++;
    found->second.proc = proc;
    // Shared, so that a running stream holds its own reference to the block.
    found->second.block = std::make_shared<const AudioIOBlock>(std::move(block));
    return noErr;
}

OSStatus PulseAudioHal::destroyIOProcID(AudioObjectID device, AudioIOProcID proc) {
    bool started = false;
    {
        std::lock_guard<std::mutex> held(impl_->mutex);
        auto found = impl_->aggregates.find(device);
        // The test for 0 is needed because an aggregate without a proc also holds 0 and would
        // match.
        if (found == impl_->aggregates.end() || found->second.proc != proc || proc == 0) return badObject;
        started = found->second.started;
    }
    // The stream stops before the proc is cleared, because stopDevice() checks that the proc still
    // matches.
    if (started) stopDevice(device, proc);
    std::lock_guard<std::mutex> held(impl_->mutex);
    auto& aggregate = impl_->aggregates[device];
    aggregate.proc = 0;
    aggregate.block.reset();
    return noErr;
}

OSStatus PulseAudioHal::startDevice(AudioObjectID device, AudioIOProcID proc) {
    return impl_->startCapture(device, proc);
}

// Works in three steps, each under the lock it needs: choose what to record under `mutex`, connect
// under the mainloop lock, and wait for the stream under `mutex` again. The capture counts as
// started only when the stream is ready.
OSStatus PulseAudioHal::Impl::startCapture(AudioObjectID device, AudioIOProcID proc) {
    Impl& impl = *this;
    // Used after `mutex` is released, so the tap must not be destroyed while a start is under way.
    Impl::Tap* tap = nullptr;
    std::string source;
    std::string sinkName;
    std::optional<std::uint32_t> playStream;
    std::shared_ptr<const AudioIOBlock> block;
    {
        std::lock_guard<std::mutex> held(impl.mutex);
        if (impl.gone) return PA_ERR_CONNECTIONTERMINATED;
        auto found = impl.aggregates.find(device);
        if (found == impl.aggregates.end() || found->second.proc != proc || proc == 0) return badObject;
        // Starting a running capture again changes nothing and succeeds.
        if (found->second.started) return noErr;
        auto tapFound = impl.taps.find(found->second.tap);
        if (tapFound == impl.taps.end()) return badObject;
        tap = tapFound->second.get();
        // A stream connects once (and one from before an outage never again).
        if (!tap->stream || tap->state != PA_STREAM_UNCONNECTED) return illegalOperation;
        const TapDescription& description = tap->description;
        std::optional<std::uint32_t> sink;
        // A list of processes that is not exclusive means listening to one program, and only the
        // first entry is used. In the other cases the whole default sink is recorded.
        if (!description.exclusive && !description.processes.empty()) {
            const std::uint32_t index = description.processes.front() & 0x3FFFFFFFu;
            auto stream = impl.playStreams.find(index);
            if (stream == impl.playStreams.end()) return badObject;
            playStream = index;
            // For a playback stream this field holds the sink it plays to, whose monitor is then
            // recorded.
            sink = stream->second.source;
        } else {
            for (const auto& [index, record] : impl.sinks) {
                if (record.name == impl.defaultSink) sink = index;
            }
        }
        auto record = sink ? impl.sinks.find(*sink) : impl.sinks.end();
        // Covers an unknown default sink, a sink that went away and one without a monitor.
        if (record == impl.sinks.end() || record->second.monitorSource.empty()) return badDevice;
        source = record->second.monitorSource;
        sinkName = record->second.name;
        block = found->second.block;
    }

    // One reading's worth a fragment (20 ms): readings come no faster, and the delay before a
    // reading is shown allows for this much capture latency.
    pa_buffer_attr attributes;
    // The value -1 leaves a setting to the server. Only the fragment size is chosen here.
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = std::uint32_t(-1);
    attributes.prebuf = std::uint32_t(-1);
    attributes.minreq = std::uint32_t(-1);
    // 48000 / 50 is 960 frames, and at 2 channels of 4 bytes that makes 7680 bytes.
    attributes.fragsize = Impl::kCaptureRate / 50 * Impl::kCaptureChannels * sizeof(float);
    pa_threaded_mainloop_lock(impl.loop);
    // Set before connecting, so that the first fragment already has a receiver.
    tap->block = block;
    tap->sink = sinkName;
    int connected = 0;
    // Has to come before the connect: it narrows the monitor to this one playback stream, where
    // otherwise everything the sink plays would be heard.
    if (playStream) connected = pa_stream_set_monitor_stream(tap->stream, *playStream);
    if (connected == 0) {
        // The first flag has the server fit its own latency to the fragment size, and the second
        // keeps the stream on this monitor when streams are moved to another device.
        connected = pa_stream_connect_record(tap->stream, source.c_str(), &attributes,
                                             pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
    }
    const int connectError = connected < 0 ? pa_context_errno(impl.context) : 0;
    pa_threaded_mainloop_unlock(impl.loop);

    OSStatus status = noErr;
    if (connected < 0) {
        status = connectError != 0 ? connectError : PA_ERR_UNKNOWN;
    } else {
        std::unique_lock<std::mutex> held(impl.mutex);
        // An outage ends the wait as well, so a start does not use up the bound when the server
        // has gone.
        const auto settled = [&] {
            return tap->state == PA_STREAM_READY || tap->state == PA_STREAM_FAILED ||
                   tap->state == PA_STREAM_TERMINATED || impl.gone;
        };
        impl.changed.wait_for(held, impl.bound, settled);
        if (tap->state == PA_STREAM_READY) {
            auto& aggregate = impl.aggregates[device];
            aggregate.started = true;
            impl.rebuild();
            return noErr;
        }
        // The wait can end because the stream failed, because the server went away, or because
        // time ran out. The first two get their real error below, where the mainloop lock allows
        // reading it.
        status = settled() ? PA_ERR_UNKNOWN : PA_ERR_TIMEOUT;
    }
    pa_threaded_mainloop_lock(impl.loop);
    if (status == PA_ERR_UNKNOWN) status = pa_context_errno(impl.context) != 0 ? pa_context_errno(impl.context) : status;
    tap->block.reset();
    // A stream that is still connecting after the bound is closed, so that it does not become
    // ready later with nobody expecting it.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(tap->stream))) pa_stream_disconnect(tap->stream);
    pa_threaded_mainloop_unlock(impl.loop);
    return status;
}

// Must not be called from the IO block, which runs on the mainloop thread and already has its
// lock. Stopping a capture that is not running succeeds.
OSStatus PulseAudioHal::stopDevice(AudioObjectID device, AudioIOProcID proc) {
    Impl& impl = *impl_;
    Impl::Tap* tap = nullptr;
    {
        std::lock_guard<std::mutex> held(impl.mutex);
        auto found = impl.aggregates.find(device);
        if (found == impl.aggregates.end() || found->second.proc != proc || proc == 0) return badObject;
        auto tapFound = impl.taps.find(found->second.tap);
        if (tapFound != impl.taps.end()) tap = tapFound->second.get();
        // Marked as stopped before the stream ends, so that a reconnection from here on does not
        // start the capture again.
        found->second.started = false;
        impl.rebuild();
    }
    // Null when the tap was destroyed first; its stream ended with it.
    if (tap) {
        pa_threaded_mainloop_lock(impl.loop);
        // captured() runs with this lock held, so once it is taken no call of the block is in
        // progress, and none follows after the reset. The disconnected stream cannot be connected
        // again, so another start needs a new tap.
        tap->block.reset();
        if (tap->stream && PA_STREAM_IS_GOOD(pa_stream_get_state(tap->stream))) pa_stream_disconnect(tap->stream);
        pa_threaded_mainloop_unlock(impl.loop);
    }
    return noErr;
}

}  // namespace brevanto
