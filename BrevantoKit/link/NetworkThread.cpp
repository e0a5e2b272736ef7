#include "link/NetworkThread.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "link/AsioNetwork.h"
#include "runtime/CurrentExecutor.h"
#include "runtime/Process.h"
#include "runtime/SerialQueue.h"

namespace brevanto {

namespace {

std::thread::id gNetworkThreadID;
NetworkThread* gInstance = nullptr;

// Stops socket work before static objects go away (Asio's error categories, OpenSSL's
// tables): a handler must not run against them while the process exits.
void stopAtExit() {
    NetworkThread::Impl& impl = gInstance->impl();
    impl.io.stop();
    if (impl.thread.joinable() && std::this_thread::get_id() != gNetworkThreadID) impl.thread.join();
}

// Jobs and timers on the network thread's own loop.
class NetworkExecutor final : public Executor, public std::enable_shared_from_this<NetworkExecutor> {
public:
    explicit NetworkExecutor(asio::io_context& io) : io_(io) {}

    void post(Job job) override {
        asio::post(io_, [this, job = std::move(job)] { run(job); });
    }
    TimerID postAfter(Duration delay, Job job) override { return schedule(delay, Duration::zero(), std::move(job)); }
    TimerID every(Duration interval, Job job) override { return schedule(interval, interval, std::move(job)); }
    void cancel(TimerID id) override {
        std::shared_ptr<Timer> timer;
        {
            std::lock_guard guard(mutex_);
            auto found = timers_.find(id);
            if (found == timers_.end()) return;
            timer = std::move(found->second);
            timers_.erase(found);
        }
        timer->cancelled = true;
        // The timer object belongs to the network thread.
        asio::post(io_, [timer] { timer->timer.cancel(); });
    }
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    bool isCurrent() const override { return std::this_thread::get_id() == gNetworkThreadID; }
    const std::string& label() const override { return label_; }

private:
    struct Timer {
        explicit Timer(asio::io_context& io) : timer(io) {}
        asio::steady_timer timer;
        Job job;
        Duration interval{};
        std::atomic<bool> cancelled{false};
    };

    void run(const Job& job) {
        CurrentExecutorScope scope(this);
        job();
    }

    TimerID schedule(Duration delay, Duration interval, Job job) {
        auto timer = std::make_shared<Timer>(io_);
        timer->job = std::move(job);
        timer->interval = interval;
        TimerID id;
        {
            std::lock_guard guard(mutex_);
            id = nextID_++;
            timers_[id] = timer;
        }
        asio::post(io_, [this, id, timer, delay] { arm(id, timer, delay); });
        return id;
    }

    void arm(TimerID id, const std::shared_ptr<Timer>& timer, Duration delay) {
        if (timer->cancelled) return;
        timer->timer.expires_after(delay);
        timer->timer.async_wait([this, id, timer](const std::error_code& ec) {
            if (ec || timer->cancelled) return;
            if (timer->interval == Duration::zero()) {
                std::lock_guard guard(mutex_);
                timers_.erase(id);
            }
            run(timer->job);
            if (timer->interval != Duration::zero()) arm(id, timer, timer->interval);
        });
    }

    asio::io_context& io_;
    const std::string label_ = "brevanto.net";
    std::mutex mutex_;
    std::map<TimerID, std::shared_ptr<Timer>> timers_;
    TimerID nextID_ = 1;
};

}  // namespace

NetworkThread::NetworkThread() : impl_(std::make_unique<Impl>()) {
    executor_ = std::make_shared<NetworkExecutor>(impl_->io);
}

ExecutorPtr NetworkThread::executor() { return executor_; }

NetworkThread& NetworkThread::shared() {
    // Deliberately never destroyed; its thread is stopped and joined at exit instead.
    static NetworkThread* instance = [] {
        ignoreSigpipe();
        // Everything torn down at exit is constructed before stopAtExit is registered,
        // so stopAtExit runs first.
        OPENSSL_init_ssl(0, nullptr);
        (void)asio::system_category();
        (void)asio::error::get_misc_category();
        (void)asio::error::get_netdb_category();
        (void)asio::error::get_addrinfo_category();
        (void)asio::error::get_ssl_category();
        (void)asio::ssl::error::get_stream_category();
        auto* thread = new NetworkThread();
        gInstance = thread;
        thread->impl_->thread = std::thread([thread] {
            setCurrentThreadName("brevanto.net");
            for (;;) {
                try {
                    thread->impl_->io.run();
                    return;
                } catch (...) {
                    // A handler that throws must not take the network down with it.
                }
            }
        });
        gNetworkThreadID = thread->impl_->thread.get_id();
        std::atexit(stopAtExit);
        return thread;
    }();
    return *instance;
}

bool NetworkThread::isCurrent() const { return std::this_thread::get_id() == gNetworkThreadID; }

}  // namespace brevanto
