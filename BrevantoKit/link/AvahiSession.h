// One connection to the Avahi daemon with its own poll thread; shared by the Avahi
// advertiser and browser. Internal to link/.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AvahiClient;
struct AvahiThreadedPoll;
struct AvahiWatch;

namespace brevanto {

// Every Avahi call runs on the session's poll thread, reached through run(), so that
// callers never wait for the daemon: a daemon that hangs stalls only the poll thread.
class AvahiSession {
public:
    // Something that follows the client's state; called on the poll thread.
    class Listener {
    public:
        virtual ~Listener() = default;
        // `client` is usable for `running`; for `lost` it is about to be freed, together
        // with every entry group, browser and resolver made from it: forget them.
        virtual void clientRunning(AvahiClient* client) = 0;
        virtual void clientRegistering() = 0;  // the host name is being (re)established
        // `error` is AVAHI_ERR_DISCONNECTED when the daemon went away; it is waited for again.
        virtual void clientLost(int error) = 0;
    };

    using ProblemHandler = std::function<void(const std::string&)>;

    // Starts the poll thread and connects without blocking. `onProblem` is called once,
    // on the poll thread, when the first attempt finds no bus or no daemon.
    static std::shared_ptr<AvahiSession> create(ProblemHandler onProblem = {});
    ~AvahiSession();
    AvahiSession(const AvahiSession&) = delete;
    AvahiSession& operator=(const AvahiSession&) = delete;

    // Runs `job` on the poll thread, after jobs queued before it. Never blocks.
    // Returns false (and drops the job) when the session cannot run (no poll thread)
    // or is being destroyed.
    bool run(std::function<void()> job);

    // Poll thread only.
    AvahiClient* client() const { return client_; }
    bool running() const { return running_; }
    // The error that keeps the client from running (0 while running).
    int lastError() const { return lastError_; }
    // No client and none coming: no bus, or a failure other than the daemon going away.
    bool gaveUp() const { return gaveUp_; }
    void addListener(std::shared_ptr<Listener> listener);
    void removeListener(const Listener* listener);

    // Avahi's texts for its error codes, without including avahi in callers.
    static std::string errorText(int error);

    // Internal: entry points of the poll thread's callbacks.
    void onClientState(AvahiClient* client, int state);
    void onWake();

private:
    AvahiSession() = default;
    void connect();

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiWatch* wakeWatch_ = nullptr;
    int wakeFD_ = -1;
    bool threadStarted_ = false;

    std::mutex jobsMutex_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;

    // Poll thread only.
    AvahiClient* client_ = nullptr;
    bool running_ = false;
    int lastError_ = 0;
    bool gaveUp_ = false;
    ProblemHandler onProblem_;
    std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace brevanto
