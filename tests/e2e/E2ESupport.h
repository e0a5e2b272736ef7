// Pieces shared by the end-to-end tests: main loops on threads of their own, bounded waits
// for completions and conditions, the helper's log lines, and phones made of the kit's
// control client or of a bare message channel. Every wait is bounded; nothing sleeps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/Discovery.h"
#include "link/MessageChannel.h"
#include "link/NetworkConnection.h"
#include "link/NetworkMainLoop.h"
#include "link/SymmetricKey.h"
#include "link/Transport.h"
#include "phone/ControlClient.h"
#include "runtime/SerialQueue.h"
#include "wire/Message.h"

namespace brevanto::e2e {

// Generous: the machine may be busy, and sanitizers slow everything down.
inline constexpr std::chrono::seconds kWait{20};

// Tells waiters that something they watch may have changed. Callbacks on any thread call
// notify(); waitUntil() re-checks its condition on every notification.
class Changes {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++generation_;
        }
        changed_.notify_all();
    }

    // True once `condition` holds; false when `limit` passed first. The condition is checked
    // without the lock held, so it may itself wait on a loop. A change that nobody reports
    // is still seen within a short slice.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex_);
                seen = generation_;
            }
            if (condition()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)),
                                [&] { return generation_ != seen; });
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;
};

using ChangesPtr = std::shared_ptr<Changes>;

// A main loop run by a thread of its own for the life of this object.
class LoopThread {
    // Before `loop`: set while it is made.
    std::function<void()> run_;
    std::function<void()> quit_;

public:
    // `sharesNetworkThread`: the loop's jobs run on the network thread, as the headless
    // helper's do; the thread here only waits in run().
    explicit LoopThread(std::string label, bool sharesNetworkThread = false)
        : loop(makeLoop(std::move(label), sharesNetworkThread)) {
        thread_ = std::thread(run_);
    }
    ~LoopThread() {
        quit_();
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs `work` on the loop and waits (boundedly) for its result; rethrows what it threw.
    template <class Work>
    auto call(Work work) -> decltype(work()) {
        using R = decltype(work());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        auto future = task->get_future();
        loop->post([task] { (*task)(); });
        if (future.wait_for(kWait) != std::future_status::ready) {
            throw std::runtime_error("the loop \"" + loop->label() + "\" did not run a job in time");
        }
        return future.get();
    }

    void post(std::function<void()> work) { loop->post(std::move(work)); }

    const std::shared_ptr<MainLoop> loop;

private:
    std::shared_ptr<MainLoop> makeLoop(std::string label, bool sharesNetworkThread) {
        if (sharesNetworkThread) {
            auto shared = NetworkMainLoop::create(std::move(label));
            run_ = [shared] { shared->run(); };
            quit_ = [shared] { shared->quit(); };
            return shared;
        }
        auto own = ThreadLoop::create(std::move(label));
        run_ = [own] { own->run(); };
        quit_ = [own] { own->quit(); };
        return own;
    }

    std::thread thread_;
};

// The value a completion delivers, waited for from the test thread.
template <class T>
class Pending {
public:
    explicit Pending(ChangesPtr changes = nullptr) : state_(std::make_shared<State>()) {
        state_->changes = std::move(changes);
    }

    // The completion to hand to the operation; it may be called from any thread.
    std::function<void(T)> completion() const {
        auto state = state_;
        return [state](T value) {
            {
                std::lock_guard lock(state->mutex);
                ++state->calls;
                if (!state->value) state->value.emplace(std::move(value));
            }
            state->ready.notify_all();
            if (state->changes) state->changes->notify();
        };
    }

    // The value; throws when none came within `limit`.
    T get(std::chrono::milliseconds limit = kWait) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_for(lock, limit, [&] { return state_->value.has_value(); })) {
            throw std::runtime_error("a completion did not run in time");
        }
        return *state_->value;
    }

    bool done() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }
    int calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        int calls = 0;
        ChangesPtr changes;
    };
    std::shared_ptr<State> state_;
};

// Lines logged while a test runs, from any thread.
class LogLines {
public:
    explicit LogLines(ChangesPtr changes) : changes_(std::move(changes)) {}

    void add(std::string line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changes_->notify();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t countStarting(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
    // Lines that start with `prefix` and contain `part`.
    std::size_t count(const std::string& prefix, const std::string& part) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos;
        }));
    }
    // What follows `prefix` on the last line that starts with it.
    std::optional<std::string> lastAfter(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
        }
        return std::nullopt;
    }
    std::string dump() const {
        std::string out;
        for (const auto& line : all()) out += "  " + line + "\n";
        return out;
    }

private:
    ChangesPtr changes_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A phone on the control service through the kit's client: every push it receives and
// whether its connection ended are recorded for the test thread.
class ControlPhone {
public:
    using Reply = Result<ControlClient::Reply>;

    ControlPhone(ExecutorPtr loop, ChangesPtr changes, const DiscoveredEndpoint& endpoint, std::string identity,
                 SymmetricKey key)
        : seen_(std::make_shared<Seen>()), changes_(std::move(changes)) {
        client = ControlClient::create(std::move(loop), endpoint, std::move(identity), std::move(key),
                                       TLSVariant::tls12EcdhePsk, false);
        auto seen = seen_;
        auto notify = changes_;
        client->setOnPush([seen, notify](const Message& message) {
            {
                std::lock_guard lock(seen->mutex);
                seen->pushes.push_back(message);
            }
            notify->notify();
        });
        client->setOnClose([seen, notify](OptionalError error) {
            {
                std::lock_guard lock(seen->mutex);
                seen->closed = true;
                seen->closeError = std::move(error);
            }
            notify->notify();
        });
    }
    ~ControlPhone() { client->close(); }

    ControlPhone(const ControlPhone&) = delete;
    ControlPhone& operator=(const ControlPhone&) = delete;

    Result<void> connect() {
        Pending<Result<void>> done(changes_);
        client->connect(done.completion());
        return done.get();
    }

    Reply ask(Message message, Duration timeout = std::chrono::seconds(15)) {
        Pending<Reply> reply(changes_);
        client->request(std::move(message), timeout, reply.completion());
        return reply.get();
    }

    // The reply's message; a failed request fails the test and gives a `failure`.
    Message answer(Message message) {
        const std::string name(message.name());
        Reply reply = ask(std::move(message));
        if (!reply) {
            ADD_FAILURE() << name << " got no reply: " << reply.error().description();
            return msg::failure{"no reply"};
        }
        return reply.value().message;
    }

    std::vector<Message> pushes() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->pushes;
    }
    std::vector<std::string> pushNames() const {
        std::vector<std::string> names;
        for (const auto& push : pushes()) names.emplace_back(push.name());
        return names;
    }
    template <class Case>
    std::vector<Case> pushesOf() const {
        std::vector<Case> found;
        for (const auto& push : pushes()) {
            if (const Case* value = push.get<Case>()) found.push_back(*value);
        }
        return found;
    }
    bool closed() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->closed;
    }

    std::shared_ptr<ControlClient> client;

private:
    struct Seen {
        std::mutex mutex;
        std::vector<Message> pushes;
        bool closed = false;
        OptionalError closeError;
    };
    std::shared_ptr<Seen> seen_;
    ChangesPtr changes_;
};

// A phone that speaks the framing by hand over TLS: it can send frames the kit never
// would. What it receives and whether its connection ended are recorded.
class RawPhone {
public:
    RawPhone(ChangesPtr changes, std::uint16_t port, std::string identity, SymmetricKey key)
        : seen_(std::make_shared<Seen>()), queue_(SerialQueue::create("raw phone")) {
        seen_->changes = std::move(changes);
        auto parameters = Transport::parameters({PresharedKey{std::move(identity), std::move(key)}},
                                                TLSVariant::tls12EcdhePsk, false);
        channel = MessageChannel::create(NetworkConnection::create("127.0.0.1", port, parameters), queue_);
        auto seen = seen_;
        channel->start(
            [seen](OptionalError error) {
                {
                    std::lock_guard lock(seen->mutex);
                    seen->setup = std::move(error);
                }
                seen->changes->notify();
            },
            [seen](Bytes payload) {
                {
                    std::lock_guard lock(seen->mutex);
                    seen->frames.emplace_back(payload.begin(), payload.end());
                }
                seen->changes->notify();
            },
            [seen](OptionalError) {
                {
                    std::lock_guard lock(seen->mutex);
                    seen->closed = true;
                }
                seen->changes->notify();
            });
    }
    ~RawPhone() {
        channel->close();
        queue_->flush();
    }

    RawPhone(const RawPhone&) = delete;
    RawPhone& operator=(const RawPhone&) = delete;

    // Sends bytes as they are, with no length prefix of their own.
    void sendRaw(Bytes bytes) { channel->connection()->send(std::move(bytes)); }
    void sendFrame(std::string_view payload) { channel->sendData(payload); }
    void send(const Envelope& envelope) { sendFrame(encodeEnvelope(envelope)); }

    bool ready() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->setup.has_value() && !seen_->setup->has_value();
    }
    bool setupFailed() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->setup.has_value() && seen_->setup->has_value();
    }
    bool closed() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->closed;
    }
    // Every frame received, decoded; a frame that is no envelope fails the test.
    std::vector<Envelope> envelopes() const {
        std::lock_guard lock(seen_->mutex);
        std::vector<Envelope> out;
        for (const auto& frame : seen_->frames) {
            if (auto envelope = tryDecodeEnvelope(frame)) {
                out.push_back(*envelope);
            } else {
                ADD_FAILURE() << "not an envelope: " << frame;
            }
        }
        return out;
    }
    std::optional<Envelope> envelopeWithID(std::uint32_t id) const {
        for (auto& envelope : envelopes()) {
            if (envelope.id == id) return envelope;
        }
        return std::nullopt;
    }

    MessageChannelPtr channel;

private:
    struct Seen {
        std::mutex mutex;
        ChangesPtr changes;
        std::optional<OptionalError> setup;
        std::vector<std::string> frames;
        bool closed = false;
    };
    std::shared_ptr<Seen> seen_;
    std::shared_ptr<SerialQueue> queue_;
};

// A 4-byte big-endian length prefix.
inline Bytes lengthPrefix(std::uint32_t length) {
    return Bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace brevanto::e2e
