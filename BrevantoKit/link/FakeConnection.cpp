#include "link/FakeConnection.h"

#include <algorithm>

namespace brevanto {

// ---------------------------------------------------------------------------------------------
// FakeConnection

std::shared_ptr<FakeConnection> FakeConnection::create() { return std::make_shared<FakeConnection>(); }

void FakeConnection::setStateHandler(StateHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeConnection::start(ExecutorPtr queue) {
    std::vector<ConnectionState> held;
    std::optional<Delivery> delivery;
    {
        std::lock_guard lock(mutex_);
        if (queue_ || !queue) return;
        queue_ = std::move(queue);
        held.swap(heldStates_);
        delivery = serveLocked();
    }
    for (auto& s : held) postState(std::move(s));
    if (delivery) post(std::move(*delivery));
}

void FakeConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    std::optional<Delivery> delivery;
    {
        std::lock_guard lock(mutex_);
        maximum = std::max<std::size_t>(maximum, 1);
        minimum = std::clamp<std::size_t>(minimum, 1, maximum);
        if (pending_) {
            delivery = Delivery{std::move(completion), {}, false,
                                LinkError::network(std::make_error_code(std::errc::operation_in_progress))};
        } else {
            pending_ = Pending{minimum, maximum, std::move(completion)};
            delivery = serveLocked();
        }
    }
    if (delivery) post(std::move(*delivery));
}

std::optional<FakeConnection::Delivery> FakeConnection::serveLocked() {
    if (!pending_ || !queue_) return std::nullopt;
    Bytes content;
    bool endOfStream = false;
    OptionalError error;
    if (cancelled_) {
        error.emplace(LinkError::network(std::make_error_code(std::errc::operation_canceled)));
    } else if (incoming_.size() >= pending_->minimum) {
        const std::size_t n = std::min(incoming_.size(), pending_->maximum);
        content.assign(incoming_.begin(), incoming_.begin() + n);
        incoming_.erase(incoming_.begin(), incoming_.begin() + n);
    } else if (error_) {
        content.swap(incoming_);
        error = error_;
    } else if (endOfStream_) {
        content.swap(incoming_);
        endOfStream = true;
    } else {
        return std::nullopt;
    }
    ReceiveCompletion completion = std::move(pending_->completion);
    pending_.reset();
    return Delivery{std::move(completion), std::move(content), endOfStream, std::move(error)};
}

void FakeConnection::post(Delivery delivery) {
    ExecutorPtr q = queue();
    if (!q) return;
    q->post([d = std::move(delivery)]() mutable {
        if (d.completion) d.completion(std::move(d.content), d.endOfStream, std::move(d.error));
    });
}

void FakeConnection::postState(ConnectionState state) {
    ExecutorPtr q = queue();
    if (!q) return;
    q->post([self = shared_from_this(), state = std::move(state)] {
        StateHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->handler_;
        }
        if (handler) handler(state);
    });
}

void FakeConnection::send(Bytes data) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        sent_.push_back(std::move(data));
    }
    sentChanged_.notify_all();
}

void FakeConnection::cancel() {
    bool first = false;
    bool started = false;
    std::optional<Delivery> delivery;
    {
        std::lock_guard lock(mutex_);
        ++cancelCount_;
        if (!cancelled_) {
            first = true;
            cancelled_ = true;
            started = queue_ != nullptr;
            if (!started) heldStates_.push_back(ConnectionState::cancelled());
            delivery = serveLocked();
        }
    }
    if (first && started) postState(ConnectionState::cancelled());
    if (delivery) post(std::move(*delivery));
}

void FakeConnection::deliverState(ConnectionState state) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        if (!queue_) {
            heldStates_.push_back(std::move(state));
            return;
        }
    }
    postState(std::move(state));
}

void FakeConnection::feed(const Bytes& bytes) {
    std::optional<Delivery> delivery;
    {
        std::lock_guard lock(mutex_);
        incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
        delivery = serveLocked();
    }
    if (delivery) post(std::move(*delivery));
}

void FakeConnection::feed(std::string_view bytes) { feed(Bytes(bytes.begin(), bytes.end())); }

void FakeConnection::feedFrame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    // Sized once: GCC 12 misreads an insert after a four-byte initializer list as overflowing it.
    Bytes frame(4 + payload.size());
    frame[0] = std::uint8_t(n >> 24);
    frame[1] = std::uint8_t(n >> 16);
    frame[2] = std::uint8_t(n >> 8);
    frame[3] = std::uint8_t(n);
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    feed(frame);
}

void FakeConnection::feedEndOfStream() {
    std::optional<Delivery> delivery;
    {
        std::lock_guard lock(mutex_);
        endOfStream_ = true;
        delivery = serveLocked();
    }
    if (delivery) post(std::move(*delivery));
}

void FakeConnection::feedError(LinkError error) {
    std::optional<Delivery> delivery;
    {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        delivery = serveLocked();
    }
    if (delivery) post(std::move(*delivery));
}

ExecutorPtr FakeConnection::queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}
std::string FakeConnection::remoteEndpoint() const {
    std::lock_guard lock(mutex_);
    return remote_;
}
std::optional<std::string> FakeConnection::pskIdentity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}
std::optional<TLSMetadata> FakeConnection::tlsMetadata() const {
    std::lock_guard lock(mutex_);
    return tls_;
}
std::optional<NetworkPath> FakeConnection::currentPath() const {
    std::lock_guard lock(mutex_);
    return path_;
}
void FakeConnection::setRemoteEndpoint(std::string endpoint) {
    std::lock_guard lock(mutex_);
    remote_ = std::move(endpoint);
}
void FakeConnection::setPskIdentity(std::optional<std::string> identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}
void FakeConnection::setTLSMetadata(std::optional<TLSMetadata> metadata) {
    std::lock_guard lock(mutex_);
    tls_ = metadata;
}
void FakeConnection::setPath(std::optional<NetworkPath> path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

bool FakeConnection::started() const {
    std::lock_guard lock(mutex_);
    return queue_ != nullptr;
}
int FakeConnection::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancelCount_;
}
std::vector<Bytes> FakeConnection::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<std::string> FakeConnection::sentFrames() const {
    Bytes stream;
    for (const Bytes& b : sent()) stream.insert(stream.end(), b.begin(), b.end());
    return frames(stream);
}

bool FakeConnection::waitForSends(std::size_t count, Duration timeout) const {
    std::unique_lock lock(mutex_);
    return sentChanged_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

std::vector<std::string> FakeConnection::frames(const Bytes& stream) {
    std::vector<std::string> result;
    std::size_t at = 0;
    while (stream.size() - at >= 4) {
        const std::size_t n = (std::size_t(stream[at]) << 24) | (std::size_t(stream[at + 1]) << 16) |
                              (std::size_t(stream[at + 2]) << 8) | std::size_t(stream[at + 3]);
        if (stream.size() - at - 4 < n) break;
        result.emplace_back(stream.begin() + at + 4, stream.begin() + at + 4 + n);
        at += 4 + n;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// FakeListener

std::shared_ptr<FakeListener> FakeListener::create(TransportParameters parameters, std::uint16_t port) {
    return std::shared_ptr<FakeListener>(new FakeListener(std::move(parameters), port));
}

FakeListener::FakeListener(TransportParameters parameters, std::uint16_t port)
    : parameters_(std::move(parameters)), port_(port), keys_(parameters_.keys) {}

void FakeListener::setStateHandler(StateHandler handler) {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
}
void FakeListener::setNewConnectionHandler(NewConnectionHandler handler) {
    std::lock_guard lock(mutex_);
    connectionHandler_ = std::move(handler);
}

void FakeListener::start(ExecutorPtr queue) {
    bool ready;
    {
        std::lock_guard lock(mutex_);
        if (queue_ || !queue) return;
        queue_ = std::move(queue);
        ready = readyOnStart_ && !cancelled_;
    }
    if (ready) deliverState({ListenerState::Kind::ready, {}});
}

void FakeListener::cancel() {
    ExecutorPtr q;
    {
        std::lock_guard lock(mutex_);
        ++cancelCount_;
        if (cancelled_) return;
        cancelled_ = true;
        q = queue_;
    }
    if (q) {
        q->post([self = shared_from_this()] {
            StateHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->stateHandler_;
            }
            if (handler) handler({ListenerState::Kind::cancelled, {}});
        });
    }
}

std::optional<std::uint16_t> FakeListener::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

void FakeListener::updateKeys(std::vector<PresharedKey> keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
}

void FakeListener::deliverState(ListenerState state) {
    ExecutorPtr q;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        q = queue_;
    }
    if (!q) return;
    q->post([self = shared_from_this(), state = std::move(state)] {
        StateHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->stateHandler_;
        }
        if (handler) handler(state);
    });
}

void FakeListener::deliverConnection(ConnectionPtr connection) {
    ExecutorPtr q;
    {
        std::lock_guard lock(mutex_);
        q = queue_;
    }
    if (!q) return;
    q->post([self = shared_from_this(), connection = std::move(connection)] {
        NewConnectionHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->connectionHandler_;
        }
        if (handler) {
            handler(connection);
        } else {
            connection->cancel();
        }
    });
}

void FakeListener::setReadyOnStart(bool value) {
    std::lock_guard lock(mutex_);
    readyOnStart_ = value;
}
void FakeListener::setPort(std::optional<std::uint16_t> port) {
    std::lock_guard lock(mutex_);
    port_ = port;
}
bool FakeListener::started() const {
    std::lock_guard lock(mutex_);
    return queue_ != nullptr;
}
int FakeListener::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancelCount_;
}
std::vector<std::string> FakeListener::identities() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& k : keys_) result.push_back(k.identity);
    return result;
}

}  // namespace brevanto
