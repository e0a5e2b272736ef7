#include "platform/linux/GSettingsPreferences.h"

#include <gio/gio.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace brevanto {

namespace {

constexpr auto kCallBound = std::chrono::seconds(1);

}  // namespace

struct GSettingsPreferences::Impl {
    Schemas schemas;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Touched on the GIO thread only, once set up.
    GSettings* interface = nullptr;
    GSettings* session = nullptr;
    GSettings* screensaver = nullptr;
    GSettings* motion = nullptr;

    // Known after set-up; read from any thread.
    std::string missing;
    // enable-animations off, as its change signal last said.
    std::atomic<bool> reduceMotion{false};

    std::mutex observersLock;
    std::map<int, std::function<void()>> observers;
    int nextObserver = 1;

    ~Impl() {
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }

    // Jobs for the GIO thread. Only a wake-up goes through GLib: the jobs themselves are handed
    // over under this lock, where ThreadSanitizer sees the hand-off (GLib's own locking is
    // invisible to it, so data passed through a GLib source looks unsynchronised).
    std::mutex jobsLock;
    std::deque<std::function<void()>> jobs;

    void post(std::function<void()> job) {
        {
            std::lock_guard guard(jobsLock);
            jobs.push_back(std::move(job));
        }
        g_main_context_invoke(context, &Impl::runJobs, this);
    }

    static gboolean runJobs(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard guard(impl->jobsLock);
                if (impl->jobs.empty()) break;
                job = std::move(impl->jobs.front());
                impl->jobs.pop_front();
            }
            job();
        }
        return G_SOURCE_REMOVE;
    }

    // Runs `work` on the GIO thread and waits for it, at most kCallBound; `fallback` when the
    // thread did not answer in time.
    template <typename Result, typename Work>
    Result call(Work work, Result fallback) {
        struct Answer {
            std::mutex lock;
            std::condition_variable done;
            std::optional<Result> result;
        };
        auto answer = std::make_shared<Answer>();
        post([answer, work = std::move(work)] {
            Result value = work();
            std::lock_guard guard(answer->lock);
            answer->result = std::move(value);
            answer->done.notify_all();
        });
        std::unique_lock guard(answer->lock);
        if (!answer->done.wait_for(guard, kCallBound, [&] { return answer->result.has_value(); })) return fallback;
        return std::move(*answer->result);
    }

    void notifyObservers() {
        std::vector<std::function<void()>> targets;
        {
            std::lock_guard guard(observersLock);
            for (const auto& [id, observer] : observers) targets.push_back(observer);
        }
        for (const auto& observer : targets) observer();
    }

    static void colorSchemeChanged(GSettings* settings, gchar*, gpointer data) {
        // Reading the key again keeps GSettings sending its changes.
        g_free(g_settings_get_string(settings, "color-scheme"));
        static_cast<Impl*>(data)->notifyObservers();
    }

    // A schema whose keys all exist with the given types; null otherwise (GSettings aborts the
    // process on a schema or key that is not installed).
    static void animationsChanged(GSettings* settings, gchar*, gpointer data) {
        static_cast<Impl*>(data)->reduceMotion = !g_settings_get_boolean(settings, "enable-animations");
    }

    static GSettings* open(const std::string& id, std::initializer_list<std::pair<const char*, const char*>> keys) {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return nullptr;
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
        if (!schema) return nullptr;
        for (const auto& [name, type] : keys) {
            bool fits = g_settings_schema_has_key(schema, name);
            if (fits) {
                GSettingsSchemaKey* key = g_settings_schema_get_key(schema, name);
                fits = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE(type));
                g_settings_schema_key_unref(key);
            }
            if (!fits) {
                g_settings_schema_unref(schema);
                return nullptr;
            }
        }
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        g_settings_schema_unref(schema);
        return settings;
    }

    // On the GIO thread, with its context as the thread's default, so that GSettings delivers
    // its change signals (and the keyfile backend its file monitor) there.
    void setUp() {
        // Without a real store (no dconf) GIO keeps values in memory only: writes would seem to
        // work while no other program saw them, so such a desktop has none of the settings.
        GSettingsBackend* backend = g_settings_backend_get_default();
        const char* type = G_OBJECT_TYPE_NAME(backend);
        const bool kept =
            std::strcmp(type, "GMemorySettingsBackend") != 0 && std::strcmp(type, "GNullSettingsBackend") != 0;
        g_object_unref(backend);
        if (!kept) {
            missing = "a settings store (values would only be kept in memory)";
            return;
        }
        interface = open(schemas.interface, {{"color-scheme", "s"}});
        session = open(schemas.session, {{"idle-delay", "u"}});
        screensaver = open(schemas.screensaver, {{"idle-activation-enabled", "b"}});
        if (interface) {
            g_signal_connect(interface, "changed::color-scheme", G_CALLBACK(colorSchemeChanged), this);
            g_free(g_settings_get_string(interface, "color-scheme"));
        }
        // Optional: a desktop without the key animates.
        motion = open(schemas.interface, {{"enable-animations", "b"}});
        if (motion) {
            g_signal_connect(motion, "changed::enable-animations", G_CALLBACK(animationsChanged), this);
            animationsChanged(motion, nullptr, this);
        }
        std::vector<std::string> absent;
        if (!interface) absent.push_back(schemas.interface);
        if (!session) absent.push_back(schemas.session);
        if (!screensaver) absent.push_back(schemas.screensaver);
        for (std::size_t i = 0; i < absent.size(); ++i) missing += (i ? ", " : "") + absent[i];
    }

    void tearDown() {
        for (GSettings** settings : {&interface, &session, &screensaver, &motion}) {
            if (*settings) {
                g_signal_handlers_disconnect_by_data(*settings, this);
                g_object_unref(*settings);
                *settings = nullptr;
            }
        }
    }
};

GSettingsPreferences::GSettingsPreferences() : GSettingsPreferences(Schemas{}) {}

GSettingsPreferences::GSettingsPreferences(Schemas schemas) : impl_(std::make_shared<Impl>()) {
    impl_->schemas = std::move(schemas);
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    std::mutex lock;
    std::condition_variable ready;
    bool started = false;
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl, &lock, &ready, &started] {
        pthread_setname_np(pthread_self(), "brevanto.gsettings");
        g_main_context_push_thread_default(impl->context);
        impl->setUp();
        {
            std::lock_guard guard(lock);
            started = true;
            ready.notify_all();
        }
        g_main_loop_run(impl->loop);
        impl->tearDown();
        g_main_context_pop_thread_default(impl->context);
    });
    std::unique_lock guard(lock);
    ready.wait(guard, [&] { return started; });
}

GSettingsPreferences::~GSettingsPreferences() {
    // Quit from inside the loop: a quit that came before g_main_loop_run started would be
    // forgotten by it, and the join would wait for ever.
    GMainLoop* loop = impl_->loop;
    impl_->post([loop] { g_main_loop_quit(loop); });
    impl_->thread.join();
}

bool GSettingsPreferences::synchronizeApp(const std::string&) { return true; }

std::optional<PreferenceValue> GSettingsPreferences::appValue(const std::string&, const std::string&) {
    return std::nullopt;
}

// Other applications' per-host domains have no values here: the screen saver's idle time has
// typed calls of its own.
std::optional<PreferenceValue> GSettingsPreferences::hostValue(const std::string&, const std::string&) {
    return std::nullopt;
}

void GSettingsPreferences::setHostValue(const std::string&, const std::string&, const std::optional<PreferenceValue>&) {}

bool GSettingsPreferences::synchronizeHost(const std::string&) { return false; }

std::optional<std::int64_t> GSettingsPreferences::idleTime() {
    Impl* impl = impl_.get();
    return impl_->call<std::optional<std::int64_t>>(
        [impl]() -> std::optional<std::int64_t> {
            if (!impl->session || !impl->screensaver) return std::nullopt;
            // With idle activation off the screen saver never starts: an idle time of 0.
            if (!g_settings_get_boolean(impl->screensaver, "idle-activation-enabled")) return 0;
            return static_cast<std::int64_t>(g_settings_get_uint(impl->session, "idle-delay"));
        },
        std::nullopt);
}

bool GSettingsPreferences::setIdleTime(std::int64_t seconds) {
    const auto delay = static_cast<guint>(std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<guint32>::max()));
    const bool active = delay > 0;
    Impl* impl = impl_.get();
    return impl_->call<bool>(
        [impl, delay, active] {
            if (!impl->session || !impl->screensaver) return false;
            if (!g_settings_set_uint(impl->session, "idle-delay", delay) ||
                !g_settings_set_boolean(impl->screensaver, "idle-activation-enabled", active)) {
                return false;
            }
            g_settings_sync();
            // What the store really kept: a refused write leaves the old values.
            return g_settings_get_uint(impl->session, "idle-delay") == delay &&
                   static_cast<bool>(g_settings_get_boolean(impl->screensaver, "idle-activation-enabled")) == active;
        },
        false);
}

bool GSettingsPreferences::reducesMotion() const { return impl_->reduceMotion.load(); }

std::optional<std::string> GSettingsPreferences::colorScheme() {
    Impl* impl = impl_.get();
    return impl_->call<std::optional<std::string>>(
        [impl]() -> std::optional<std::string> {
            if (!impl->interface) return std::nullopt;
            gchar* value = g_settings_get_string(impl->interface, "color-scheme");
            std::string text(value ? value : "");
            g_free(value);
            return text;
        },
        std::nullopt);
}

std::optional<std::string> GSettingsPreferences::iconTheme() {
    Impl* impl = impl_.get();
    return impl_->call<std::optional<std::string>>(
        [impl]() -> std::optional<std::string> {
            // The settings the switches keep open see changes made elsewhere as they come.
            if (!impl->interface) return std::nullopt;
            GSettingsSchema* schema = nullptr;
            g_object_get(impl->interface, "settings-schema", &schema, nullptr);
            const bool has = schema && g_settings_schema_has_key(schema, "icon-theme");
            if (schema) g_settings_schema_unref(schema);
            if (!has) return std::nullopt;
            gchar* value = g_settings_get_string(impl->interface, "icon-theme");
            std::string text(value ? value : "");
            g_free(value);
            return text;
        },
        std::nullopt);
}

bool GSettingsPreferences::setColorScheme(const std::string& value) {
    Impl* impl = impl_.get();
    return impl_->call<bool>(
        [impl, value] {
            if (!impl->interface || !g_settings_is_writable(impl->interface, "color-scheme")) return false;
            if (!g_settings_set_string(impl->interface, "color-scheme", value.c_str())) return false;
            // A store that refuses the write (dconf without its bus) only says so by keeping the
            // old value: read it back once the write has gone out.
            g_settings_sync();
            gchar* now = g_settings_get_string(impl->interface, "color-scheme");
            const bool kept = now && value == now;
            g_free(now);
            return kept;
        },
        false);
}

std::optional<std::string> GSettingsPreferences::bestAppearanceMatch(const std::vector<std::string>& names) {
    const auto scheme = colorScheme();
    if (!scheme) return std::nullopt;
    const std::string wanted = *scheme == preferDark ? appearance::darkAqua : appearance::aqua;
    if (std::find(names.begin(), names.end(), wanted) == names.end()) return std::nullopt;
    return wanted;
}

Subscription GSettingsPreferences::observeAppearance(std::function<void()> observer) {
    int id = 0;
    {
        std::lock_guard guard(impl_->observersLock);
        id = impl_->nextObserver++;
        impl_->observers.emplace(id, std::move(observer));
    }
    std::weak_ptr<Impl> weak = impl_;
    return Subscription([weak, id] {
        if (auto impl = weak.lock()) {
            std::lock_guard guard(impl->observersLock);
            impl->observers.erase(id);
        }
    });
}

std::string GSettingsPreferences::describe() const {
    return impl_->missing.empty() ? "GSettings" : "GSettings without " + impl_->missing;
}

}  // namespace brevanto
