#include "link/MessageChannel.h"

namespace brevanto {

std::shared_ptr<MessageChannel> MessageChannel::create(ConnectionPtr connection, ExecutorPtr queue) {
    return std::make_shared<MessageChannel>(std::move(connection), std::move(queue));
}

MessageChannel::MessageChannel(ConnectionPtr connection, ExecutorPtr queue)
    : connection_(std::move(connection)), queue_(std::move(queue)) {}

void MessageChannel::start(SetupCallback onSetup, DataCallback onData, CloseCallback onClose) {
    {
        std::lock_guard lock(lock_);
        onData_ = std::move(onData);
        onClose_ = std::move(onClose);
    }
    auto flag = std::make_shared<Flag>();
    std::weak_ptr<MessageChannel> weak = shared_from_this();
    connection_->setStateHandler([weak, flag, onSetup = std::move(onSetup)](const ConnectionState& state) {
        if (auto self = weak.lock()) self->handleState(state, flag, onSetup);
    });
    connection_->start(queue_);
}

bool MessageChannel::reportSetup(const std::shared_ptr<Flag>& flag, const SetupCallback& onSetup, OptionalError error) {
    {
        std::lock_guard lock(flag->lock);
        if (flag->value) return false;
        flag->value = true;
    }
    if (onSetup) onSetup(std::move(error));
    return true;
}

void MessageChannel::handleState(const ConnectionState& state, const std::shared_ptr<Flag>& flag,
                                 const SetupCallback& onSetup) {
    using Kind = ConnectionState::Kind;
    switch (state.kind) {
        case Kind::ready:
            reportSetup(flag, onSetup, std::nullopt);
            receiveHeader();
            break;
        case Kind::waiting:
            if (reportSetup(flag, onSetup, state.error) && closesOnSetupFailure_) close(state.error);
            break;
        case Kind::failed:
            if (reportSetup(flag, onSetup, state.error)) {
                if (closesOnSetupFailure_) close(state.error);
            } else {
                close(state.error);
            }
            break;
        case Kind::cancelled:
            if (reportSetup(flag, onSetup, LinkError(ChannelError::cancelled))) {
                if (closesOnSetupFailure_) close(std::nullopt);
            } else {
                close(std::nullopt);
            }
            break;
        case Kind::setup:
        case Kind::preparing:
            break;
    }
}

void MessageChannel::receiveHeader() {
    std::weak_ptr<MessageChannel> weak = shared_from_this();
    connection_->receive(4, 4, [weak](Bytes content, bool endOfStream, OptionalError error) {
        auto self = weak.lock();
        if (!self) return;
        if (!error && content.size() == 4) {
            const std::uint32_t length = (std::uint32_t(content[0]) << 24) | (std::uint32_t(content[1]) << 16) |
                                         (std::uint32_t(content[2]) << 8) | std::uint32_t(content[3]);
            if (length == 0 || std::int64_t(length) > self->maximumFrameSize_) {
                self->close(LinkError::unexpected("bad length " + std::to_string(length)));
                return;
            }
            self->receiveBody(length);
            return;
        }
        if (error) {
            self->close(std::move(error));
        } else if (endOfStream) {
            self->close(std::nullopt);
        } else {
            self->close(LinkError(ChannelError::closed));
        }
    });
}

Duration MessageChannel::frameDeadline(std::uint32_t length) {
    return std::chrono::seconds(30) + std::chrono::seconds(length / 65536);
}

void MessageChannel::receiveBody(std::uint32_t length) {
    // A peer that announces a frame and never finishes it would hold the channel, and what
    // has arrived of the frame, for good.
    std::weak_ptr<MessageChannel> weak = shared_from_this();
    const TimerID deadline = queue_->postAfter(frameDeadline(length), [weak] {
        if (auto self = weak.lock()) self->close(LinkError(ChannelError::timeout));
    });
    connection_->receive(length, length,
                         [self = shared_from_this(), length, deadline](Bytes content, bool, OptionalError error) {
                             self->queue_->cancel(deadline);
                             if (!error && content.size() == length) {
                                 DataCallback onData;
                                 {
                                     std::lock_guard lock(self->lock_);
                                     // Closed while this completion was queued: the owner has
                                     // been told the channel is gone, so nothing more arrives.
                                     if (self->closed_) return;
                                     onData = self->onData_;
                                 }
                                 if (onData) onData(std::move(content));
                                 self->receiveHeader();
                                 return;
                             }
                             self->close(error ? std::move(error) : OptionalError(LinkError(ChannelError::closed)));
                         });
}

void MessageChannel::sendData(std::span<const std::uint8_t> payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes frame;
    frame.reserve(4 + payload.size());
    frame.push_back(std::uint8_t(n >> 24));
    frame.push_back(std::uint8_t(n >> 16));
    frame.push_back(std::uint8_t(n >> 8));
    frame.push_back(std::uint8_t(n));
    frame.insert(frame.end(), payload.begin(), payload.end());
    connection_->send(std::move(frame));
}

void MessageChannel::sendData(std::string_view payload) {
    sendData(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

void MessageChannel::close(OptionalError error) {
    CloseCallback onClose;
    {
        std::lock_guard lock(lock_);
        if (!closed_) {
            closed_ = true;
            onClose = onClose_;
        }
    }
    connection_->cancel();
    if (onClose) onClose(std::move(error));
}

bool MessageChannel::isClosed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

}  // namespace brevanto
