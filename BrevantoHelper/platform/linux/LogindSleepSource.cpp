/*
 * Turns logind's PrepareForSleep signal into willSleep and didWake calls to the registered
 * handlers. The first observe() opens the bus, installs the match and starts a thread that loops
 * in run(); the signal then passes through onPrepareForSleep to report(), which calls the
 * handlers. An eventfd tells the thread to stop.
 */
#include "platform/linux/LogindSleepSource.h"

#include "platform/linux/SdBusPoll.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace brevanto {

using Handler = std::function<void(const std::string& name)>;

// The match and the thread both hold a raw pointer to this, so it must keep its address for as
// long as they exist.
struct LogindSleepSource::State {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int stopFd = -1;
    std::thread thread;
    mutable std::mutex lock;
    std::vector<Handler> handlers;
    bool tried = false;

    // The thread is stopped and joined first because it uses the bus and the eventfd released
    // after it.
    ~State() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            while (::write(stopFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread.join();
        }
        if (slot) sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
        if (stopFd >= 0) ::close(stopFd);
    }

    // The handlers run on a copy, outside the lock, so one of them may call observe() without
    // deadlocking.
    void report(const char* name) {
        std::vector<Handler> targets;
        {
            std::lock_guard guard(lock);
            targets = handlers;
        }
        const std::string text(name);
        for (const auto& handler : targets) handler(text);
    }
};

namespace {

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    // An int, not a bool: sd-bus writes a "b" value as an int.
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;  // not the signal we know
    static_cast<LogindSleepSource::State*>(userdata)->report(sleeping ? SleepSource::willSleep
                                                                      : SleepSource::didWake);
    return 0;
}

void run(LogindSleepSource::State* state) {
    pthread_setname_np(pthread_self(), "brevanto.sleep");
    for (;;) {
        const int processed = sd_bus_process(state->bus, nullptr);
        if (processed < 0) return;  // the bus went away: no more reports, silently
        // Process until nothing is left before polling: messages already queued inside sd-bus
        // would not make the descriptor readable again.
        if (processed > 0) continue;
        const int events = sd_bus_get_events(state->bus);
        if (events < 0) return;
        pollfd fds[2] = {{sd_bus_get_fd(state->bus), static_cast<short>(events), 0}, {state->stopFd, POLLIN, 0}};
        if (::poll(fds, 2, sdBusPollTimeout(state->bus)) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
    }
}

}  // namespace

LogindSleepSource::LogindSleepSource(std::string address)
    : address_(std::move(address)), state_(std::make_unique<State>()) {}

LogindSleepSource::~LogindSleepSource() = default;

void LogindSleepSource::observe(std::function<void(const std::string& name)> handler) {
    {
        std::lock_guard guard(state_->lock);
        state_->handlers.push_back(std::move(handler));
    }
    if (state_->tried) return;
    // Set before connecting, so a failed attempt is not repeated; later calls only add their
    // handler.
    state_->tried = true;

    sd_bus* bus = sdBusOpen(address_, DefaultBus::system);
    if (!bus) return;
    sd_bus_slot* slot = nullptr;
    // Installed before the thread starts: once observe() returns, no signal is missed.
    if (sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep,
                            state_.get()) < 0) {
        sd_bus_flush_close_unref(bus);
        return;
    }
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        return;
    }
    // Filled in only once every step has succeeded, and before the thread starts, since run()
    // reads the bus and the eventfd from here.
    state_->bus = bus;
    state_->slot = slot;
    state_->stopFd = stopFd;
    // From here on only the thread touches the bus.
    state_->thread = std::thread(run, state_.get());
}

bool LogindSleepSource::listening() const { return state_->thread.joinable(); }

}  // namespace brevanto
