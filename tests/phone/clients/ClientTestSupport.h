// Shared pieces of the phone client tests: a virtual-time loop that the test thread pumps
// while real loopback I/O arrives, and a scripted peer on a real listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/Connection.h"
#include "link/Discovery.h"
#include "link/Listener.h"
#include "link/MessageChannel.h"
#include "link/NetworkListener.h"
#include "link/Transport.h"
#include "runtime/ManualLoop.h"
#include "runtime/SerialQueue.h"

namespace brevanto::testing {

// Counts events from any thread, so that the test thread can wait for the next one
// instead of sleeping.
class Signal {
public:
    std::uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++generation_;
        }
        changed_.notify_all();
    }
    // Waits until the generation moved past `seen` or `until` passed.
    void waitPast(std::uint64_t seen, std::chrono::steady_clock::time_point until) const {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, until, [&] { return generation_ != seen; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t generation_ = 0;
};

// A queue of the manual loop that tells the signal about every job posted to it, so that
// jobs the network thread posts wake the test thread.
class NotifyingQueue final : public Executor {
public:
    NotifyingQueue(ExecutorPtr inner, std::shared_ptr<Signal> signal)
        : inner_(std::move(inner)), signal_(std::move(signal)) {}

    void post(Job job) override {
        inner_->post(std::move(job));
        signal_->notify();
    }
    TimerID postAfter(Duration delay, Job job) override {
        const TimerID id = inner_->postAfter(delay, std::move(job));
        signal_->notify();
        return id;
    }
    TimerID every(Duration interval, Job job) override { return inner_->every(interval, std::move(job)); }
    void cancel(TimerID id) override { inner_->cancel(id); }
    TimePoint now() const override { return inner_->now(); }
    WallTime wallNow() const override { return inner_->wallNow(); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    const std::string& label() const override { return inner_->label(); }

private:
    ExecutorPtr inner_;
    std::shared_ptr<Signal> signal_;
};

// The main loop and the client's channel queue, both on one virtual clock.
struct VirtualLoop {
    std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    ManualLoopPtr loop = ManualLoop::create();
    ExecutorPtr main = std::make_shared<NotifyingQueue>(loop, signal);
    ExecutorPtr queue = std::make_shared<NotifyingQueue>(loop->makeQueue("brevanto.channel"), signal);

    // Runs the loop until `done` holds, waiting (boundedly) for real I/O in between.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::uint64_t seen = signal->generation();
            loop->runUntilIdle();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            signal->waitPast(seen, until);
        }
    }
};

// A peer on a real loopback listener: accepts connections, frames them with a message
// channel on its own serial queue, records every frame and can answer. The callbacks share
// the state, not the peer, so none of them outlives what it touches.
class ScriptedPeer {
public:
    // Runs on the peer's queue for each frame; may answer through the channel.
    using Handler = std::function<void(const std::string& frame, const MessageChannelPtr& channel)>;

    ScriptedPeer(std::shared_ptr<Signal> signal, const TransportParameters& parameters)
        : state_(std::make_shared<State>()), queue_(SerialQueue::create("peer")) {
        state_->signal = std::move(signal);
        listener_ = NetworkListener::createOnLoopback(parameters, 0);
        auto state = state_;
        auto queue = queue_;
        listener_->setNewConnectionHandler([state, queue](ConnectionPtr connection) {
            accept(state, queue, std::move(connection));
        });
        listener_->setStateHandler([](const ListenerState&) {});
        listener_->start(queue_);
    }
    ~ScriptedPeer() {
        listener_->cancel();
        std::vector<MessageChannelPtr> channels;
        {
            std::lock_guard lock(state_->mutex);
            // Taken out, so that the channels' callbacks (which hold the state) can go.
            channels.swap(state_->channels);
            state_->handler = nullptr;
        }
        for (auto& c : channels) c->close();
        queue_->flush();
    }

    DiscoveredEndpoint endpoint() const {
        DiscoveredEndpoint e;
        e.host = "127.0.0.1";
        e.port = *listener_->port();
        return e;
    }

    void setHandler(Handler handler) {
        std::lock_guard lock(state_->mutex);
        state_->handler = std::move(handler);
    }

    std::vector<std::string> frames() const {
        std::lock_guard lock(state_->mutex);
        return state_->frames;
    }
    std::size_t frameCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->frames.size();
    }
    int connections() const {
        std::lock_guard lock(state_->mutex);
        return static_cast<int>(state_->channels.size());
    }
    // Whether the newest connection has ended.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Sends one frame on the newest connection.
    void send(const std::string& payload) {
        if (auto c = channel()) c->sendData(std::string_view(payload));
    }
    // Ends the newest connection in an orderly way.
    void close() {
        if (auto c = channel()) queue_->post([c] { c->close(); });
    }

private:
    struct State {
        std::shared_ptr<Signal> signal;
        std::mutex mutex;
        Handler handler;
        std::vector<MessageChannelPtr> channels;
        std::vector<std::string> frames;
        bool closed = false;
    };

    MessageChannelPtr channel() const {
        std::lock_guard lock(state_->mutex);
        return state_->channels.empty() ? nullptr : state_->channels.back();
    }

    static void accept(const std::shared_ptr<State>& state, const ExecutorPtr& queue, ConnectionPtr connection) {
        auto channel = MessageChannel::create(std::move(connection), queue);
        {
            std::lock_guard lock(state->mutex);
            state->channels.push_back(channel);
            state->closed = false;
        }
        std::weak_ptr<MessageChannel> weak = channel;
        channel->start([state](OptionalError) { state->signal->notify(); },
                       [state, weak](Bytes payload) {
                           std::string frame(payload.begin(), payload.end());
                           Handler handler;
                           {
                               std::lock_guard lock(state->mutex);
                               state->frames.push_back(frame);
                               handler = state->handler;
                           }
                           if (auto c = weak.lock(); c && handler) handler(frame, c);
                           state->signal->notify();
                       },
                       [state](OptionalError) {
                           {
                               std::lock_guard lock(state->mutex);
                               state->closed = true;
                           }
                           state->signal->notify();
                       });
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<SerialQueue> queue_;
    ListenerPtr listener_;
};

}  // namespace brevanto::testing
