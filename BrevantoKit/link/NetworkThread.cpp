#include "link/NetworkThread.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "link/AsioNetwork.h"
#include "link/NetworkJobs.h"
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

// Jobs and timers on the network thread's own loop. The shared one counts the whole thread
// as its own; one made with a label of its own only its own jobs.
class NetworkExecutor final : public Executor {
public:
    NetworkExecutor(asio::io_context& io, std::string label, bool wholeThread)
        : jobs_(io, this), label_(std::move(label)), wholeThread_(wholeThread) {}

    void post(Job job) override { jobs_.post(std::move(job)); }
    TimerID postAfter(Duration delay, Job job) override { return jobs_.schedule(delay, Duration::zero(), std::move(job)); }
    TimerID every(Duration interval, Job job) override {
        if (interval <= Duration::zero()) throw std::invalid_argument("every: interval must be positive");
        return jobs_.schedule(interval, interval, std::move(job));
    }
    void cancel(TimerID id) override { jobs_.cancel(id); }
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    bool isCurrent() const override {
        return wholeThread_ ? std::this_thread::get_id() == gNetworkThreadID : currentExecutor() == this;
    }
    const std::string& label() const override { return label_; }

private:
    NetworkJobs jobs_;
    const std::string label_;
    const bool wholeThread_;
};

}  // namespace

namespace {

// Past this many jobs in one go, the rest wait in Asio's queue: sockets are not starved by
// jobs that keep posting more.
constexpr std::size_t kDeferredAtOnce = 256;

thread_local int tScopeDepth = 0;

struct Deferred {
    std::function<void()> job;
    std::shared_ptr<void> owner;
    AfterCompletion::Runner run = nullptr;

    void operator()() const {
        if (run) {
            run(owner.get(), job);
        } else {
            job();
        }
    }
};
thread_local std::vector<Deferred> tDeferred;

}  // namespace

AfterCompletion::Scope::Scope() { ++tScopeDepth; }

AfterCompletion::Scope::~Scope() {
    if (tScopeDepth > 1) {
        --tScopeDepth;
        return;
    }
    // Jobs deferred by these jobs join the same run, in order.
    std::vector<Deferred>& jobs = tDeferred;
    std::size_t at = 0;
    for (; at < jobs.size() && at < kDeferredAtOnce; ++at) {
        const Deferred job = std::move(jobs[at]);
        job();
    }
    for (; at < jobs.size(); ++at) asio::post(networkContext(), [job = std::move(jobs[at])] { job(); });
    jobs.clear();
    --tScopeDepth;
}

bool AfterCompletion::isOpen() { return tScopeDepth > 0; }

void AfterCompletion::defer(std::function<void()> job) { tDeferred.push_back(Deferred{std::move(job), nullptr, nullptr}); }

void AfterCompletion::defer(std::shared_ptr<void> owner, Runner run, std::function<void()> job) {
    tDeferred.push_back(Deferred{std::move(job), std::move(owner), run});
}

NetworkThread::NetworkThread() : impl_(std::make_unique<Impl>()) {
    executor_ = std::make_shared<NetworkExecutor>(impl_->io, "brevanto.net", true);
}

ExecutorPtr NetworkThread::executor() { return executor_; }

ExecutorPtr NetworkThread::makeExecutor(std::string label) {
    return std::make_shared<NetworkExecutor>(impl_->io, std::move(label), false);
}

NetworkThread& NetworkThread::shared() {
    // Deliberately never destroyed; its thread is stopped and joined at exit instead.
    static NetworkThread* instance = [] {
        ignoreSigpipe();
        // Everything torn down at exit is constructed before stopAtExit is registered,
        // so stopAtExit runs first.
        // OpenSSL itself is set up by its first real use (the first TLS connection); it must
        // then not clean up at exit before this thread stops, so it gets no exit handler.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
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
