#include "phone/ControlClient.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "link/NetworkConnection.h"
#include "link/NetworkThread.h"

namespace brevanto {

std::shared_ptr<ControlClient> ControlClient::create(ExecutorPtr loop, const DiscoveredEndpoint& endpoint,
                                                     std::string identity, SymmetricKey key, TLSVariant variant,
                                                     bool peerToPeer, ExecutorPtr queue) {
    std::vector<PresharedKey> keys;
    keys.push_back(PresharedKey{std::move(identity), std::move(key)});
    auto connection =
        NetworkConnection::create(endpoint.host, endpoint.port, Transport::parameters(std::move(keys), variant, peerToPeer));
    return create(std::move(loop), std::move(connection), std::move(queue));
}

std::shared_ptr<ControlClient> ControlClient::create(ExecutorPtr loop, ConnectionPtr connection, ExecutorPtr queue) {
    return std::make_shared<ControlClient>(std::move(loop), std::move(connection), std::move(queue));
}

ControlClient::ControlClient(ExecutorPtr loop, ConnectionPtr connection, ExecutorPtr queue)
    : loop_(std::move(loop)),
      // The network thread itself: frames are read, decoded and matched where they arrive.
      queue_(queue ? std::move(queue) : NetworkThread::shared().makeExecutor(kQueueLabel)),
      // The channel's defaults: the 16 MiB frame limit, no closing on setup failure.
      channel_(MessageChannel::create(std::move(connection), queue_)) {}

ControlClient::~ControlClient() {
    std::unordered_map<std::uint32_t, Pending> taken;
    std::shared_ptr<OpenWait> opening;
    TimerID sweep;
    {
        std::lock_guard lock(lock_);
        taken.swap(pending_);
        opening = opening_;
        sweep = std::exchange(sweep_, 0);
    }
    if (sweep) queue_->cancel(sweep);
    for (auto& [id, request] : taken) post(std::move(request.completion), ChannelError::closed);
    if (opening) opening->abandon();
    // The close callback holds this client weakly and finds nothing to do.
    channel_->close();
}

void ControlClient::connect(std::function<void(Result<void>)> completion) {
    {
        std::lock_guard lock(lock_);
        if (connecting_) {
            loop_->post([completion = std::move(completion)] {
                if (completion) completion(LinkError::unexpected("connect called twice"));
            });
            return;
        }
        connecting_ = true;
    }
    std::weak_ptr<ControlClient> weak = weak_from_this();
    auto opening = open(
        channel_, loop_,
        [weak](Bytes payload) {
            if (auto self = weak.lock()) self->receive(payload);
        },
        [weak](OptionalError error) {
            if (auto self = weak.lock()) self->channelClosed(std::move(error));
        },
        [weak, completion = std::move(completion)](Result<void> setup) {
            if (setup) {
                if (auto self = weak.lock()) {
                    self->tls_ = Transport::describeTLS(*self->channel_->connection());
                    self->route_ = Transport::describePath(*self->channel_->connection());
                }
            }
            if (completion) completion(setup);
        });
    std::lock_guard lock(lock_);
    opening_ = std::move(opening);
}

void ControlClient::request(Message message, Duration timeout, std::function<void(Result<Reply>)> completion) {
    const TimePoint start = queue_->now();
    // Whole seconds only: the fraction of the timeout is dropped.
    const TimePoint due = start + std::chrono::duration_cast<std::chrono::seconds>(timeout);
    std::uint32_t id;
    {
        std::lock_guard lock(lock_);
        id = nextID_;
        // 0 marks pushes, so the ids wrap to 1.
        nextID_ = nextID_ == std::numeric_limits<std::uint32_t>::max() ? 1 : nextID_ + 1;
        // Registered before sending: a fast reply must find it.
        pending_[id] = Pending{start, due, std::move(completion)};
    }
    // Encoded here, off the channel's queue. An envelope that cannot be encoded is not
    // sent; only the timeout ends its request.
    auto text = tryEncode(Envelope{id, std::move(message)});
    if (queue_->isCurrent()) {
        dispatch(id, due, std::move(text));
        return;
    }
    // One job on the channel's queue sends the frame and then starts the timeout: one hop
    // for both, and the frame leaves before the timer is set.
    std::weak_ptr<ControlClient> weak = weak_from_this();
    queue_->post([weak, id, due, text = std::move(text)]() mutable {
        if (auto self = weak.lock()) self->dispatch(id, due, std::move(text));
    });
}

void ControlClient::dispatch(std::uint32_t id, TimePoint due, std::optional<std::string> text) {
    if (text) channel_->sendData(std::string_view(*text));
    {
        std::lock_guard lock(lock_);
        // Ended meanwhile (by a close, or by a sweep once its due had passed), or a sweep
        // already comes in time for it.
        if (pending_.find(id) == pending_.end() || (sweep_ && sweepDue_ <= due)) return;
    }
    armSweep(due);
}

void ControlClient::armSweep(TimePoint due) {
    std::weak_ptr<ControlClient> weak = weak_from_this();
    const TimerID timer = queue_->postAfter(due - queue_->now(), [weak] {
        if (auto self = weak.lock()) self->expireDue();
    });
    TimerID replaced;
    {
        std::lock_guard lock(lock_);
        replaced = std::exchange(sweep_, timer);
        sweepDue_ = due;
    }
    if (replaced) queue_->cancel(replaced);
}

void ControlClient::close() {
    // On the channel's queue, so that the close callback runs there like every other.
    queue_->post([channel = channel_] { channel->close(); });
}

void ControlClient::setOnPush(PushHandler handler) {
    std::lock_guard lock(lock_);
    onPush_ = std::move(handler);
}

void ControlClient::setOnClose(CloseHandler handler) {
    std::lock_guard lock(lock_);
    onClose_ = std::move(handler);
}

std::size_t ControlClient::pendingCount() const {
    std::lock_guard lock(lock_);
    return pending_.size();
}

void ControlClient::setNextIDForTesting(std::uint32_t id) {
    std::lock_guard lock(lock_);
    nextID_ = id;
}

void ControlClient::receive(const Bytes& payload) {
    auto envelope = tryDecodeEnvelope(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!envelope) return;
    if (envelope->id != 0) {
        std::optional<Pending> request;
        TimerID idle = 0;  // the sweep, once nothing is left for it
        {
            std::lock_guard lock(lock_);
            if (auto it = pending_.find(envelope->id); it != pending_.end()) {
                request = std::move(it->second);
                pending_.erase(it);
                if (pending_.empty()) idle = std::exchange(sweep_, 0);
            }
        }
        // A reply whose request expired or never existed is dropped.
        if (!request) return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(queue_->now() - request->start);
        post(std::move(request->completion), Reply{std::move(envelope->message), elapsed.count()});
        // After the reply is on its way: the caller need not wait for this.
        if (idle) queue_->cancel(idle);
        return;
    }
    PushHandler onPush;
    {
        std::lock_guard lock(lock_);
        onPush = onPush_;
    }
    if (onPush) onPush(envelope->message);
}

void ControlClient::expireDue() {
    std::vector<std::pair<std::uint32_t, Pending>> expired;
    std::optional<TimePoint> next;
    {
        std::lock_guard lock(lock_);
        sweep_ = 0;
        const TimePoint now = queue_->now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.due <= now) {
                expired.emplace_back(it->first, std::move(it->second));
                it = pending_.erase(it);
            } else {
                if (!next || it->second.due < *next) next = it->second.due;
                ++it;
            }
        }
    }
    // In the order they fell due, then in the order they were made.
    std::sort(expired.begin(), expired.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.due, a.second.start, a.first) < std::tie(b.second.due, b.second.start, b.first);
    });
    for (auto& [id, request] : expired) post(std::move(request.completion), ChannelError::timeout);
    if (next) armSweep(*next);
}

void ControlClient::channelClosed(OptionalError error) {
    std::unordered_map<std::uint32_t, Pending> taken;
    CloseHandler onClose;
    TimerID sweep;
    {
        std::lock_guard lock(lock_);
        taken.swap(pending_);
        onClose = onClose_;
        sweep = std::exchange(sweep_, 0);
    }
    if (sweep) queue_->cancel(sweep);
    const ClientError reason = error ? ClientError(*error) : ClientError(ChannelError::closed);
    for (auto& [id, request] : taken) post(std::move(request.completion), reason);
    if (onClose) onClose(std::move(error));
}

void ControlClient::post(std::function<void(Result<Reply>)> completion, Result<Reply> result) {
    loop_->post([completion = std::move(completion), result = std::move(result)]() mutable {
        if (completion) completion(std::move(result));
    });
}

}  // namespace brevanto
