// libpulse, opened when a sound server may answer: it brings libsndfile and its codecs, which a
// machine without a sound server should not map. Without it audio stays not available.
#include "lazy/PulseLibrary.h"

#pragma GCC visibility push(hidden)
#include <pulse/pulseaudio.h>
#pragma GCC visibility pop

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "lazy/LazyStub.h"

namespace brevanto {

namespace {

// One object for all the pa_ stubs below, built on the first call, so they share one handle, one
// retry delay and one log entry for a failed open. Building it loads nothing; dlopen waits for the
// first symbol lookup.
LazyLibrary& pulseLibrary() {
    static LazyLibrary library("libpulse.so.0", "sound (libpulse)");
    return library;
}

// An unset variable and one set to nothing both come back empty, so empty() is enough to tell
// whether there is a value. The null test matters: a std::string cannot be built from the null
// that getenv gives for an unset name.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Leans towards true: the error_code overload reports instead of throwing. A path that is simply
// absent gives false with the error clear, while one that cannot be examined, say behind a folder
// without search permission, sets the error and counts as present.
bool mayExist(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) || error;
}

// A client.conf line that names a server or lets the client try further places.
bool namesServer(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        // npos, a blank line, is tested first, because indexing the line with it would be out of
        // range. Commented settings are passed over, so a config file that holds nothing but
        // commented defaults does not count.
        if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
        for (const char* key : {"default-server", "auto-connect-localhost", "auto-connect-display"}) {
            // The value is not read: for "  default-server = x" start is 2 and the 14 characters
            // from there match. "auto-connect-localhost = no" matches as well, which errs towards
            // loading the library.
            if (line.compare(start, std::char_traits<char>::length(key), key) == 0) return true;
        }
    }
    return false;
}

}  // namespace

// Copies the values as they are at the call, so later changes to the environment do not reach the
// lookup. The two system folders keep the defaults of the struct, since no variable is read for
// them; a caller can point them elsewhere before passing the lookup on.
PulseServerLookup PulseServerLookup::fromEnvironment() {
    PulseServerLookup lookup;
    lookup.pulseServer = variable("PULSE_SERVER");
    lookup.display = variable("DISPLAY");
    lookup.runtimePath = variable("PULSE_RUNTIME_PATH");
    lookup.xdgRuntimeDir = variable("XDG_RUNTIME_DIR");
    lookup.home = variable("HOME");
    lookup.xdgConfigHome = variable("XDG_CONFIG_HOME");
    lookup.clientConfig = variable("PULSE_CLIENTCONFIG");
    return lookup;
}

// Goes from cheap to costly and stops at the first hit: the strings of the lookup, then whether a
// socket exists, then the text of the config files. It neither connects nor calls a pa_ function,
// so asking does not itself open libpulse.
bool pulseServerMayAnswer(const PulseServerLookup& lookup) {
    namespace fs = std::filesystem;
    if (!lookup.pulseServer.empty() || !lookup.display.empty()) return true;
    // Without a runtime folder the client falls back to folders under HOME that are not
    // worth guessing.
    if (lookup.runtimePath.empty() && lookup.xdgRuntimeDir.empty()) return true;

    // With XDG_RUNTIME_DIR at /run/user/1000, PULSE_RUNTIME_PATH unset and the default system
    // folder, this checks /var/run/pulse/native and /run/user/1000/pulse/native.
    // PULSE_RUNTIME_PATH is already the folder of the socket, so it gets no "pulse" part.
    std::vector<fs::path> sockets = {fs::path(lookup.systemRuntimeDir) / "native"};
    if (!lookup.runtimePath.empty()) sockets.push_back(fs::path(lookup.runtimePath) / "native");
    if (!lookup.xdgRuntimeDir.empty()) sockets.push_back(fs::path(lookup.xdgRuntimeDir) / "pulse" / "native");
    for (const auto& socket : sockets) {
        // A socket left behind by a server that has gone counts too: existence is tested, not
        // whether anything listens.
        if (mayExist(socket)) return true;
    }

    std::vector<fs::path> configs = {fs::path(lookup.systemConfigDir) / "client.conf"};
    std::error_code error;
    // A missing client.conf.d sets error and yields the end iterator, so the loop is skipped
    // without an exception. increment reports through the same error, which ends the loop but
    // keeps the entries gathered so far.
    for (fs::directory_iterator it(fs::path(lookup.systemConfigDir) / "client.conf.d", error), end; !error && it != end;
         it.increment(error)) {
        configs.push_back(it->path());
    }
    // Added beside the usual places, not instead of them. The order of the list does not change
    // the answer, since one match anywhere is enough.
    if (!lookup.clientConfig.empty()) configs.emplace_back(lookup.clientConfig);
    if (!lookup.xdgConfigHome.empty()) configs.push_back(fs::path(lookup.xdgConfigHome) / "pulse" / "client.conf");
    // An empty HOME must be left out: .config/pulse/client.conf joined to an empty path would be
    // relative and read from the current folder. The checks on the other optional folders serve
    // the same end.
    if (!lookup.home.empty()) {
        configs.push_back(fs::path(lookup.home) / ".config" / "pulse" / "client.conf");
        configs.push_back(fs::path(lookup.home) / ".pulse" / "client.conf");
    }
    for (const auto& config : configs) {
        if (namesServer(config)) return true;
    }
    return false;
}

}  // namespace brevanto

using brevanto::pulseLibrary;

// The using line above lets the macro name pulseLibrary() at global scope, where the C functions
// are defined. The last argument is what a caller gets without libpulse, in the API's own terms:
// -1 or null for a failed call, PA_CONTEXT_FAILED and PA_STREAM_FAILED for states,
// PA_OPERATION_CANCELLED so that a wait on a running operation ends. For void functions it is
// empty, which leaves a plain return. Callbacks passed to a stub are not called in that case.
BREVANTO_LAZY_STUB(pulseLibrary(), int, pa_context_connect, (pa_context *c, const char *server, pa_context_flags_t flags, const pa_spawn_api *api), (c, server, flags, api), -1)
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_context_disconnect, (pa_context *c), (c), )
BREVANTO_LAZY_STUB(pulseLibrary(), int, pa_context_errno, (const pa_context *c), (c), PA_ERR_UNKNOWN)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_server_info, (pa_context *c, pa_server_info_cb_t cb, void *userdata), (c, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_sink_info_by_index, (pa_context *c, uint32_t idx, pa_sink_info_cb_t cb, void *userdata), (c, idx, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_sink_info_by_name, (pa_context *c, const char *name, pa_sink_info_cb_t cb, void *userdata), (c, name, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_sink_info_list, (pa_context *c, pa_sink_info_cb_t cb, void *userdata), (c, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_sink_input_info, (pa_context *c, uint32_t idx, pa_sink_input_info_cb_t cb, void *userdata), (c, idx, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_sink_input_info_list, (pa_context *c, pa_sink_input_info_cb_t cb, void *userdata), (c, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_source_info_by_index, (pa_context *c, uint32_t idx, pa_source_info_cb_t cb, void *userdata), (c, idx, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_source_info_list, (pa_context *c, pa_source_info_cb_t cb, void *userdata), (c, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_source_output_info, (pa_context *c, uint32_t idx, pa_source_output_info_cb_t cb, void *userdata), (c, idx, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_get_source_output_info_list, (pa_context *c, pa_source_output_info_cb_t cb, void *userdata), (c, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_context_state_t, pa_context_get_state, (const pa_context *c), (c), PA_CONTEXT_FAILED)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_context*, pa_context_new, (pa_mainloop_api *mainloop, const char *name), (mainloop, name), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_set_default_sink, (pa_context *c, const char *name, pa_context_success_cb_t cb, void *userdata), (c, name, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_set_default_source, (pa_context *c, const char *name, pa_context_success_cb_t cb, void *userdata), (c, name, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_set_sink_mute_by_index, (pa_context *c, uint32_t idx, int mute, pa_context_success_cb_t cb, void *userdata), (c, idx, mute, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_set_sink_volume_by_index, (pa_context *c, uint32_t idx, const pa_cvolume *volume, pa_context_success_cb_t cb, void *userdata), (c, idx, volume, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_set_source_mute_by_index, (pa_context *c, uint32_t idx, int mute, pa_context_success_cb_t cb, void *userdata), (c, idx, mute, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_set_source_volume_by_index, (pa_context *c, uint32_t idx, const pa_cvolume *volume, pa_context_success_cb_t cb, void *userdata), (c, idx, volume, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_context_set_state_callback, (pa_context *c, pa_context_notify_cb_t cb, void *userdata), (c, cb, userdata), )
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_context_set_subscribe_callback, (pa_context *c, pa_context_subscribe_cb_t cb, void *userdata), (c, cb, userdata), )
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation*, pa_context_subscribe, (pa_context *c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void *userdata), (c, m, cb, userdata), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_context_unref, (pa_context *c), (c), )
BREVANTO_LAZY_STUB(pulseLibrary(), const char*, pa_strerror, (int error), (error), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_volume_t, pa_cvolume_avg, (const pa_cvolume *a), (a), PA_VOLUME_MUTED)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_cvolume*, pa_cvolume_set, (pa_cvolume *a, unsigned channels, pa_volume_t v), (a, channels, v), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_operation_cancel, (pa_operation *o), (o), )
BREVANTO_LAZY_STUB(pulseLibrary(), pa_operation_state_t, pa_operation_get_state, (const pa_operation *o), (o), PA_OPERATION_CANCELLED)
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_operation_unref, (pa_operation *o), (o), )
BREVANTO_LAZY_STUB(pulseLibrary(), const char*, pa_proplist_gets, (const pa_proplist *p, const char *key), (p, key), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), int, pa_stream_connect_record, (pa_stream *s, const char *dev, const pa_buffer_attr *attr, pa_stream_flags_t flags), (s, dev, attr, flags), -1)
BREVANTO_LAZY_STUB(pulseLibrary(), int, pa_stream_disconnect, (pa_stream *s), (s), -1)
BREVANTO_LAZY_STUB(pulseLibrary(), int, pa_stream_drop, (pa_stream *p), (p), -1)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_context*, pa_stream_get_context, (const pa_stream *p), (p), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_stream_state_t, pa_stream_get_state, (const pa_stream *p), (p), PA_STREAM_FAILED)
BREVANTO_LAZY_STUB(pulseLibrary(), pa_stream*, pa_stream_new, (pa_context *c, const char *name, const pa_sample_spec *ss, const pa_channel_map *map), (c, name, ss, map), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), int, pa_stream_peek, (pa_stream *p, const void **data, size_t *nbytes), (p, data, nbytes), -1)
BREVANTO_LAZY_STUB(pulseLibrary(), size_t, pa_stream_readable_size, (const pa_stream *p), (p), static_cast<size_t>(-1))
BREVANTO_LAZY_STUB(pulseLibrary(), int, pa_stream_set_monitor_stream, (pa_stream *s, uint32_t sink_input_idx), (s, sink_input_idx), -1)
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_stream_set_read_callback, (pa_stream *p, pa_stream_request_cb_t cb, void *userdata), (p, cb, userdata), )
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_stream_set_state_callback, (pa_stream *s, pa_stream_notify_cb_t cb, void *userdata), (s, cb, userdata), )
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_stream_unref, (pa_stream *s), (s), )
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_threaded_mainloop_free, (pa_threaded_mainloop* m), (m), )
BREVANTO_LAZY_STUB(pulseLibrary(), pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop*m), (m), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_threaded_mainloop_lock, (pa_threaded_mainloop *m), (m), )
BREVANTO_LAZY_STUB(pulseLibrary(), pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), (), nullptr)
BREVANTO_LAZY_STUB(pulseLibrary(), int, pa_threaded_mainloop_start, (pa_threaded_mainloop *m), (m), -1)
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_threaded_mainloop_stop, (pa_threaded_mainloop *m), (m), )
BREVANTO_LAZY_STUB(pulseLibrary(), void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop *m), (m), )
