/*
 * Keeps one Avahi client on a poll thread of its own. Other threads hand work over with run(),
 * which queues a job and writes to an eventfd; the poll loop watches that fd, and onWake() drains
 * the queue. The first job is connect(), and from then on Avahi's state callback drives
 * onClientState(), which updates the state fields and tells the listeners. After a disconnect a
 * queued job frees the client and connects again. jobsMutex_ guards the queue and closing_, while
 * the client fields rely on staying on the poll thread.
 */
#include "link/AvahiSession.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/watch.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace brevanto {

namespace {

void clientCallback(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<AvahiSession*>(self)->onClientState(client, state);
}

void wakeCallback(AvahiWatch*, int, AvahiWatchEvent, void* self) { static_cast<AvahiSession*>(self)->onWake(); }

}  // namespace

std::string AvahiSession::errorText(int error) { return avahi_strerror(error); }

std::shared_ptr<AvahiSession> AvahiSession::create(ProblemHandler onProblem) {
    std::shared_ptr<AvahiSession> s(new AvahiSession());
    s->onProblem_ = std::move(onProblem);
    s->poll_ = avahi_threaded_poll_new();
    s->wakeFD_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->poll_ && s->wakeFD_ >= 0) {
        const AvahiPoll* api = avahi_threaded_poll_get(s->poll_);
        s->wakeWatch_ = api->watch_new(api, s->wakeFD_, AVAHI_WATCH_IN, wakeCallback, s.get());
    }
    if (!s->wakeWatch_) {
        if (s->onProblem_) s->onProblem_("cannot set up the Avahi client");
        return s;
    }
    // Queued before the thread exists: the eventfd is already readable when the loop starts, so
    // connect() is its first job.
    s->run([raw = s.get()] { raw->connect(); });
    if (avahi_threaded_poll_start(s->poll_) < 0) {
        {
            std::lock_guard lock(s->jobsMutex_);
            // With closing_ set, run() refuses jobs that no thread would take.
            s->closing_ = true;
            s->jobs_.clear();
        }
        if (s->onProblem_) s->onProblem_("cannot start the Avahi poll thread");
        s->onProblem_ = nullptr;
        return s;
    }
    s->threadStarted_ = true;
    return s;
}

AvahiSession::~AvahiSession() {
    // Jobs are destroyed outside the lock, since what they captured may call run() as it goes, and
    // that locks the same mutex.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(jobsMutex_);
        closing_ = true;
        dropped.swap(jobs_);
    }
    dropped.clear();
    // Joins the poll thread; nothing of ours runs on it afterwards.
    if (threadStarted_) avahi_threaded_poll_stop(poll_);
    listeners_.clear();
    // The client and the watch are attached to the poll object, so they go before it, and the fd
    // closes once nothing watches it.
    if (client_) avahi_client_free(client_);  // frees its groups, browsers and resolvers
    if (wakeWatch_) {
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        api->watch_free(wakeWatch_);
    }
    if (poll_) avahi_threaded_poll_free(poll_);
    if (wakeFD_ >= 0) ::close(wakeFD_);
}

bool AvahiSession::run(std::function<void()> job) {
    {
        std::lock_guard lock(jobsMutex_);
        if (closing_ || !wakeWatch_) return false;
        jobs_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    // A full counter still leaves the fd readable, so a failed write loses nothing.
    [[maybe_unused]] auto n = ::write(wakeFD_, &one, sizeof one);
    return true;
}

void AvahiSession::onWake() {
    std::uint64_t count = 0;
    // Reading resets the counter before the queue is drained. A job pushed after the read makes
    // the fd readable again, so no wake-up is lost; reading last could swallow one.
    [[maybe_unused]] auto n = ::read(wakeFD_, &count, sizeof count);
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(jobsMutex_);
            if (closing_ || jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Called without the lock, so a job may call run() itself; this same loop picks up the new
        // job.
        job();
    }
}

void AvahiSession::addListener(std::shared_ptr<Listener> listener) {
    Listener* raw = listener.get();
    listeners_.push_back(std::move(listener));
    // A client that is already running sends no new state event, so a late listener is told here.
    if (running_ && client_) raw->clientRunning(client_);
}

void AvahiSession::removeListener(const Listener* listener) {
    std::erase_if(listeners_, [&](const auto& l) { return l.get() == listener; });
}

void AvahiSession::connect() {
    // The handler doubles as the first-attempt flag: it is cleared below, so reconnects stay
    // silent.
    const bool first = static_cast<bool>(onProblem_);
    int error = 0;
    running_ = false;
    AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
    if (!c) {
        client_ = nullptr;
        lastError_ = error;
        gaveUp_ = true;
        if (first) onProblem_("cannot reach Avahi: " + errorText(error));
        onProblem_ = nullptr;
        return;
    }
    client_ = c;
    // clientCallback may already have run inside avahi_client_new and set running_; then there is
    // nothing to report.
    if (!running_ && first) {
        const int state = avahi_client_get_state(c);
        if (state == AVAHI_CLIENT_CONNECTING) {
            onProblem_("Avahi daemon not running; not advertising until it starts");
        } else if (state == AVAHI_CLIENT_FAILURE) {
            onProblem_("cannot reach Avahi: " + errorText(avahi_client_errno(c)));
        }
    }
    onProblem_ = nullptr;
}

void AvahiSession::onClientState(AvahiClient* client, int state) {
    client_ = client;  // also reached from inside avahi_client_new, before it returns
    // The loops use a copy, which keeps the listeners alive and the iteration valid when one
    // removes itself during the call.
    auto listeners = listeners_;
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            running_ = true;
            lastError_ = 0;
            for (auto& l : listeners) l->clientRunning(client);
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            running_ = false;
            lastError_ = AVAHI_ERR_BAD_STATE;
            for (auto& l : listeners) l->clientRegistering();
            break;
        case AVAHI_CLIENT_CONNECTING:
            running_ = false;
            lastError_ = AVAHI_ERR_NO_DAEMON;
            break;
        case AVAHI_CLIENT_FAILURE: {
            running_ = false;
            lastError_ = avahi_client_errno(client);
            for (auto& l : listeners) l->clientLost(lastError_);
            // Free and reconnect outside the client's own callback. A daemon that went
            // away is waited for again; any other failure leaves us without Avahi.
            const bool retry = lastError_ == AVAHI_ERR_DISCONNECTED;
            run([this, client, retry] {
                if (client_ != client) return;  // avahi_client_new already freed it
                client_ = nullptr;
                avahi_client_free(client);
                if (retry) {
                    connect();
                } else {
                    gaveUp_ = true;
                }
            });
            break;
        }
        default:
            break;
    }
}

}  // namespace brevanto
