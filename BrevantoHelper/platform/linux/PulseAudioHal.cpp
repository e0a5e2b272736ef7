#include "platform/linux/PulseAudioHal.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include <unistd.h>

#include "platform/AudioPropertyTable.h"

namespace brevanto {

using namespace audiohal;

namespace {

struct DeviceRecord {
    bool sink = true;
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::uint8_t channels = 2;
    float volume = 0;
    bool muted = false;
    std::uint32_t transport = 0;
    bool running = false;
};

// A record stream (source output): a process using a microphone.
struct StreamRecord {
    std::uint32_t source = 0;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> binary;
    bool corked = false;
};

bool isRunning(const pa_sink_info& info) { return info.state == PA_SINK_RUNNING; }
bool isRunning(const pa_source_info& info) { return info.state == PA_SOURCE_RUNNING; }

// A process id as the property list writes it: decimal digits only, above 0.
std::optional<std::uint32_t> pidOf(const char* text) {
    if (!text || !*text) return std::nullopt;
    std::uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(*c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return std::uint32_t(value);
}

StreamRecord streamOf(const pa_source_output_info& info) {
    StreamRecord record;
    record.source = info.source;
    record.pid = pidOf(pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID));
    if (const char* binary = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) {
        record.binary = std::string(binary);
    }
    record.corked = info.corked != 0;
    return record;
}

float volumeOf(const pa_cvolume& volume) {
    const double value = double(pa_cvolume_avg(&volume)) / double(PA_VOLUME_NORM);
    return float(std::min(value, 1.0));  // the server allows more than 100 %
}

bool contains(std::string text, const char* part) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text.find(part) != std::string::npos;
}

std::uint32_t transportOf(pa_proplist* properties, const char* activePort) {
    const char* bus = pa_proplist_gets(properties, PA_PROP_DEVICE_BUS);
    const char* api = pa_proplist_gets(properties, PA_PROP_DEVICE_API);
    const std::string busText = bus ? bus : "";
    const std::string port = activePort ? activePort : "";
    if (busText == "usb") return fourCC("usb ");
    if (busText == "bluetooth") return fourCC("blue");
    if (contains(port, "hdmi")) return fourCC("hdmi");
    if (contains(port, "displayport")) return fourCC("dprt");
    if (!busText.empty() || (api && std::string(api) == "alsa")) return fourCC("bltn");
    return fourCC("virt");  // null sinks and other software devices
}

template <class Info>
DeviceRecord recordOf(const Info& info, bool sink) {
    DeviceRecord record;
    record.sink = sink;
    record.index = info.index;
    record.name = info.name ? info.name : "";
    record.description = info.description ? info.description : record.name;
    record.channels = info.volume.channels > 0 ? info.volume.channels : info.channel_map.channels;
    record.volume = volumeOf(info.volume);
    record.muted = info.mute != 0;
    record.transport = transportOf(info.proplist, info.active_port ? info.active_port->name : nullptr);
    record.running = isRunning(info);
    return record;
}

}  // namespace

struct PulseAudioHal::Impl {
    Duration bound;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool started = false;

    // Guards what follows. Taken inside the library's callbacks, which hold the mainloop lock:
    // never take the mainloop lock while holding it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    bool gone = false;
    std::string serverName;
    std::string serverVersion;
    std::string defaultSink;
    std::string defaultSource;
    std::map<std::uint32_t, DeviceRecord> sinks;
    std::map<std::uint32_t, DeviceRecord> sources;  // monitors left out
    std::map<std::uint32_t, StreamRecord> recordStreams;  // every record stream
    std::uint32_t ownPID = std::uint32_t(::getpid());
    int loadsPending = 0;
    AudioPropertyTable table;
    AudioListenerList listeners;
    // The write in flight; one at a time.
    std::mutex writing;
    bool opDone = false;
    bool opSuccess = false;
    int opError = 0;

    ~Impl() {
        if (loop && started) pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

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
    DeviceRecord* record(AudioObjectID id) {
        if (id < 2) return nullptr;
        auto& map = (id % 2 == 0) ? sinks : sources;
        auto found = map.find((id - 2) / 2);
        return found == map.end() ? nullptr : &found->second;
    }

    // The property table from the records. With `mutex` held.
    void rebuild() {
        table.objects.clear();
        std::vector<std::uint32_t> ids;
        for (const auto& [index, record] : sinks) ids.push_back(sinkID(index));
        for (const auto& [index, record] : sources) ids.push_back(sourceID(index));
        std::sort(ids.begin(), ids.end());
        auto& system = table.objects[systemObject];
        const AudioObjectID output = idOfSink(defaultSink);
        system[kDevices] = {ids, false};
        system[kDefaultOutput] = {output, true};
        system[kDefaultInput] = {idOfSource(defaultSource), true};
        system[kSystemOutput] = {output, true};
        // The processes recording from a microphone; level meters on a monitor and the helper's
        // own streams are no microphone users.
        std::vector<std::uint32_t> users;
        for (const auto& [index, stream] : recordStreams) {
            if (sources.count(stream.source) == 0 || stream.pid == ownPID) continue;
            const AudioObjectID id = processID(index);
            users.push_back(id);
            auto& properties = table.objects[id];
            properties[address(processRunningInput)] = {std::uint32_t(stream.corked ? 0 : 1), false};
            if (stream.pid) properties[address(processPID)] = {*stream.pid, false};
            if (stream.binary) properties[address(processBundleID)] = {stream.binary, false};
        }
        table.objects[systemObject][kProcesses] = {users, false};
        for (const auto* map : {&sinks, &sources}) {
            for (const auto& [index, record] : *map) {
                const AudioObjectID id = record.sink ? sinkID(index) : sourceID(index);
                const std::uint32_t scope = record.sink ? scopeOutput : scopeInput;
                auto& properties = table.objects[id];
                properties[address(streams, scopeOutput)] = {record.sink ? std::vector<std::uint32_t>{id}
                                                                         : std::vector<std::uint32_t>{},
                                                             false};
                properties[address(streams, scopeInput)] = {record.sink ? std::vector<std::uint32_t>{}
                                                                        : std::vector<std::uint32_t>{id},
                                                            false};
                properties[address(name)] = {std::optional<std::string>(record.description), false};
                properties[address(uid)] = {std::optional<std::string>(uidOf(record.name)), false};
                properties[address(transport)] = {record.transport, false};
                properties[address(volume, scope)] = {record.volume, true};
                properties[address(mute, scope)] = {std::uint32_t(record.muted ? 1 : 0), true};
                properties[address(runningSomewhere)] = {std::uint32_t(record.running ? 1 : 0), false};
            }
        }
    }

    // Library callbacks: they run on the mainloop thread with its lock held, and only record,
    // ask the server for more, and post listener blocks.
    static void contextState(pa_context* c, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        AudioListenerList::Due due;
        {
            std::lock_guard<std::mutex> held(self->mutex);
            const pa_context_state_t previous = self->state;
            self->state = pa_context_get_state(c);
            if (!PA_CONTEXT_IS_GOOD(self->state) && previous == PA_CONTEXT_READY) {
                // The server went away: no devices, no defaults, and every listener hears it.
                self->gone = true;
                self->sinks.clear();
                self->sources.clear();
                self->recordStreams.clear();
                self->defaultSink.clear();
                self->defaultSource.clear();
                self->rebuild();
                self->listeners.collect(systemObject, kDevices, due);
                self->listeners.collect(systemObject, kDefaultOutput, due);
                self->listeners.collect(systemObject, kDefaultInput, due);
            }
        }
        self->changed.notify_all();
        AudioListenerList::run(due);
    }

    template <class Info>
    static void listed(const Info* info, int eol, void* userdata, bool sink) {
        auto* self = static_cast<Impl*>(userdata);
        {
            std::lock_guard<std::mutex> held(self->mutex);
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
                self->recordStreams[info->index] = streamOf(*info);
            }
        }
        if (eol != 0) self->changed.notify_all();
    }
    static void streamUpdated(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        if (eol != 0 || !info) return;
        auto* self = static_cast<Impl*>(userdata);
        AudioListenerList::Due due;
        {
            std::lock_guard<std::mutex> held(self->mutex);
            const bool known = self->recordStreams.count(info->index) > 0;
            self->recordStreams[info->index] = streamOf(*info);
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
            if (info) self->storeServer(*info);
            --self->loadsPending;
        }
        self->changed.notify_all();
    }

    void store(const pa_sink_info& info, bool) { sinks[info.index] = recordOf(info, true); }
    static bool isMonitor(const pa_sink_info&) { return false; }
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
        if (eol != 0 || !info) return;
        auto* self = static_cast<Impl*>(userdata);
        AudioListenerList::Due due;
        {
            std::lock_guard<std::mutex> held(self->mutex);
            if (isMonitor(*info)) return;
            const AudioObjectID id = sink ? sinkID(info->index) : sourceID(info->index);
            const bool known = self->record(id) != nullptr;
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

    static void subscribed(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (auto* op = pa_context_get_server_info(c, serverUpdated, self)) pa_operation_unref(op);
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
        if (!sink && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            AudioListenerList::Due due;
            {
                std::lock_guard<std::mutex> held(self->mutex);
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
        std::lock_guard<std::mutex> one(writing);
        {
            std::lock_guard<std::mutex> held(mutex);
            if (gone) return PA_ERR_CONNECTIONTERMINATED;
            opDone = false;
            opSuccess = false;
            opError = 0;
        }
        pa_threaded_mainloop_lock(loop);
        pa_operation* op = start(context);
        const int startError = op ? 0 : pa_context_errno(context);
        pa_threaded_mainloop_unlock(loop);
        if (!op) return startError != 0 ? startError : PA_ERR_UNKNOWN;

        OSStatus status = PA_ERR_TIMEOUT;
        {
            std::unique_lock<std::mutex> held(mutex);
            changed.wait_for(held, bound, [this] { return opDone || gone; });
            if (opDone) {
                status = opSuccess ? noErr : (opError != 0 ? opError : PA_ERR_UNKNOWN);
            } else if (gone) {
                status = PA_ERR_CONNECTIONTERMINATED;
            }
        }
        pa_threaded_mainloop_lock(loop);
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop);
        return status;
    }

    // Loads the server's picture and follows its changes; false when it does not answer in time.
    bool load() {
        pa_threaded_mainloop_lock(loop);
        pa_context_set_subscribe_callback(context, subscribed, this);
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                 PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
        pa_operation* ops[] = {
            pa_context_subscribe(context, mask, nullptr, nullptr),
            pa_context_get_server_info(context, serverLoaded, this),
            pa_context_get_sink_info_list(context, sinkListed, this),
            pa_context_get_source_info_list(context, sourceListed, this),
            pa_context_get_source_output_info_list(context, streamListed, this),
        };
        {
            std::lock_guard<std::mutex> held(mutex);
            loadsPending = 4;
        }
        bool made = true;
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
        if (!changed.wait_for(held, bound, [this] { return loadsPending <= 0 || gone; }) || gone) return false;
        rebuild();
        return true;
    }
};

std::shared_ptr<PulseAudioHal> PulseAudioHal::connect(Duration bound) {
    auto impl = std::make_unique<Impl>();
    impl->bound = bound;
    impl->loop = pa_threaded_mainloop_new();
    if (!impl->loop) return nullptr;
    impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), "Brevanto");
    if (!impl->context) return nullptr;
    pa_context_set_state_callback(impl->context, Impl::contextState, impl.get());
    // The server named by PULSE_SERVER, else the session's; never one started for us.
    if (pa_context_connect(impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(impl->loop) < 0) return nullptr;
    impl->started = true;
    {
        std::unique_lock<std::mutex> held(impl->mutex);
        const bool settled = impl->changed.wait_for(held, bound, [&] {
            return impl->state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(impl->state);
        });
        if (!settled || impl->state != PA_CONTEXT_READY) return nullptr;
    }
    if (!impl->load()) return nullptr;
    return std::shared_ptr<PulseAudioHal>(new PulseAudioHal(std::move(impl)));
}

PulseAudioHal::PulseAudioHal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseAudioHal::~PulseAudioHal() = default;

std::string PulseAudioHal::describe() const {
    std::lock_guard<std::mutex> held(impl_->mutex);
    const std::string name = impl_->serverName == "pulseaudio" ? "PulseAudio" : impl_->serverName;
    return name + " " + impl_->serverVersion;
}

bool PulseAudioHal::connected() const {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return !impl_->gone;
}

std::string PulseAudioHal::uidOf(const std::string& name) {
    std::string uid = name;
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // HH_HH_HH_HH_HH_HH becomes HH-HH-HH-HH-HH-HH.
    for (std::size_t at = 0; at + 17 <= uid.size(); ++at) {
        bool address = true;
        for (std::size_t i = 0; i < 17 && address; ++i) {
            address = (i % 3 == 2) ? uid[at + i] == '_' : hex(uid[at + i]);
        }
        if (!address) continue;
        for (std::size_t i = 2; i < 17; i += 3) uid[at + i] = '-';
        at += 16;
    }
    return uid;
}

bool PulseAudioHal::hasProperty(AudioObjectID object, const AudioPropertyAddress& a) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return impl_->table.has(object, a);
}

OSStatus PulseAudioHal::isPropertySettable(AudioObjectID object, const AudioPropertyAddress& a, bool& settable) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return impl_->table.isSettable(object, a, settable);
}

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
            const bool wantsSink = a.selector != defaultInput;
            if (!device || device->sink != wantsSink) return badDevice;
            // Event sounds follow the default sink: there is nothing more to move.
            if (a.selector == defaultSystemOutput) return noErr;
            defaultName = device->name;
        } else {
            const DeviceRecord* device = impl.record(object);
            if (!device) return badObject;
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
        const float level = !(asked > 0.0f) ? 0.0f : std::min(asked, 1.0f);
        pa_cvolume cv;
        pa_cvolume_set(&cv, target.channels, pa_volume_t(std::lround(double(level) * PA_VOLUME_NORM)));
        status = impl.run([&](pa_context* c) {
            return target.sink ? pa_context_set_sink_volume_by_index(c, target.index, &cv, Impl::operationDone, &impl)
                               : pa_context_set_source_volume_by_index(c, target.index, &cv, Impl::operationDone,
                                                                       &impl);
        });
    } else {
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
    if (impl_->table.objects.count(object) == 0) return badObject;
    if (!queue || !block) return illegalOperation;
    impl_->listeners.add(object, a, std::move(queue), std::move(block));
    return noErr;
}

OSStatus PulseAudioHal::removePropertyListenerBlock(AudioObjectID object, const AudioPropertyAddress& a,
                                                    ExecutorPtr queue, AudioListenerBlock block) {
    std::lock_guard<std::mutex> held(impl_->mutex);
    return impl_->listeners.remove(object, a, queue, block);
}

OSStatus PulseAudioHal::createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID& device) {
    device = 0;
    return illegalOperation;
}

OSStatus PulseAudioHal::destroyAggregateDevice(AudioObjectID) { return badObject; }

}  // namespace brevanto
