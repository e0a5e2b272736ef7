/*
 * Cuts the byte stream of a connection into length-prefixed payloads and frames what is sent. The
 * ready state begins a loop in which receiveMore() asks for bytes and received() appends them to
 * inbox_, hands on the complete frames and asks again until the channel closes. inbox_ and
 * frameDeadline_ have no lock, as only the queue touches them, while closed_ is shared with other
 * threads under lock_. After setup, failures, endings and timeouts all meet in close(), which lets
 * onClose run once.
 */
#include "link/MessageChannel.h"

#include <utility>

#include "runtime/PostBatch.h"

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
    // The connection keeps this handler and the channel keeps the connection, so a strong
    // reference here would form a cycle that frees neither.
    std::weak_ptr<MessageChannel> weak = shared_from_this();
    connection_->setStateHandler([weak, flag, onSetup = std::move(onSetup)](const ConnectionState& state) {
        if (auto self = weak.lock()) self->handleState(state, flag, onSetup);
    });
    connection_->start(queue_);
}

// Reports the setup result for the first caller and returns true; later callers get false, which
// is how handleState() tells a setup failure from the loss of a connection whose setup was already
// reported.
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
            receiveMore();
            break;
        case Kind::waiting:
            // Before ready, waiting counts as a failed setup; once the setup has been reported it
            // is ignored and the channel stays open.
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

void MessageChannel::receiveMore() {
    // Held strongly while a started frame waits for the rest of it, weakly between frames.
    std::shared_ptr<MessageChannel> keep = inbox_.size() >= 4 ? shared_from_this() : nullptr;
    std::weak_ptr<MessageChannel> weak = weak_from_this();
    connection_->receive(1, kReadSize, [weak, keep](Bytes content, bool endOfStream, OptionalError error) {
        auto self = keep ? keep : weak.lock();
        if (self) self->received(std::move(content), endOfStream, std::move(error));
    });
}

// The division drops the remainder: 65535 bytes get 30 s, 65536 get 31 s, and 16777216 get 30 +
// 256 = 286 s.
Duration MessageChannel::frameDeadline(std::uint32_t length) {
    return std::chrono::seconds(30) + std::chrono::seconds(length / 65536);
}

void MessageChannel::endFrameDeadline() {
    if (frameDeadline_) queue_->cancel(std::exchange(frameDeadline_, 0));
}

void MessageChannel::received(Bytes content, bool endOfStream, OptionalError error) {
    // What the frames of this read hand on to a main loop on another thread wakes it once.
    PostBatch batch;
    const bool gotNothing = content.empty();
    if (inbox_.empty()) {
        inbox_ = std::move(content);
    } else {
        inbox_.insert(inbox_.end(), content.begin(), content.end());
    }
    // Every complete frame that arrived, in order; the next read is asked for only after
    // the last onData has returned.
    std::size_t at = 0;
    while (inbox_.size() - at >= 4) {
        const std::uint8_t* h = inbox_.data() + at;
        const std::uint32_t length =
            (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
        // Nothing in the stream marks where the next frame starts, so after a bad length the rest
        // cannot be read and the channel ends.
        if (length == 0 || std::int64_t(length) > maximumFrameSize_) {
            endFrameDeadline();
            inbox_.clear();
            close(LinkError::unexpected("bad length " + std::to_string(length)));
            return;
        }
        // The loop condition ensures four bytes here, so the subtraction cannot wrap. With 10
        // bytes read and a first length of 3, one frame takes 7 bytes and the other 3 wait as the
        // start of a header.
        if (inbox_.size() - at - 4 < length) break;
        endFrameDeadline();
        {
            std::lock_guard lock(lock_);
            // The owner has been told the channel is gone: nothing more arrives.
            if (closed_) break;
        }
        // Set once by start(), before any read: called without a copy.
        const auto payload = inbox_.begin() + std::ptrdiff_t(at + 4);
        if (onData_) onData_(Bytes(payload, payload + length));
        at += 4 + length;
    }
    inbox_.erase(inbox_.begin(), inbox_.begin() + std::ptrdiff_t(at));
    // onData or another thread may have closed the channel meanwhile, so this check stands before
    // a new deadline or read.
    if (isClosed()) {
        endFrameDeadline();
        inbox_.clear();
        return;
    }

    // Four or more bytes left over mean a header whose payload is incomplete, so an end of stream
    // here cuts a frame short and is reported as closed, unlike an end with fewer bytes.
    const bool insideFrame = inbox_.size() >= 4;
    if (error || endOfStream || gotNothing) {
        endFrameDeadline();
        inbox_.clear();
        if (error) {
            close(std::move(error));
        } else if (endOfStream && !insideFrame) {
            close(std::nullopt);  // between frames, or inside a header
        } else {
            close(LinkError(ChannelError::closed));
        }
        return;
    }

    // The deadline is set once per frame and later bytes do not extend it, so a slow trickle
    // cannot keep the frame open.
    if (insideFrame && !frameDeadline_) {
        // A peer that announces a frame and never finishes it would hold the channel, and
        // what has arrived of the frame, for good.
        const std::uint8_t* h = inbox_.data();
        const std::uint32_t length =
            (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
        std::weak_ptr<MessageChannel> weak = weak_from_this();
        frameDeadline_ = queue_->postAfter(frameDeadline(length), [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->frameDeadline_ = 0;
            self->close(LinkError(ChannelError::timeout));
        });
    }
    receiveMore();
}

void MessageChannel::sendData(std::span<const std::uint8_t> payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes frame;
    frame.reserve(4 + payload.size());
    // The most significant byte goes first: a payload of 258 bytes gets the prefix 0, 0, 1, 2.
    frame.push_back(std::uint8_t(n >> 24));
    frame.push_back(std::uint8_t(n >> 16));
    frame.push_back(std::uint8_t(n >> 8));
    frame.push_back(std::uint8_t(n));
    frame.insert(frame.end(), payload.begin(), payload.end());
    connection_->send(std::move(frame));
}

std::shared_ptr<const Bytes> MessageChannel::makeFrame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    auto frame = std::make_shared<Bytes>();
    frame->reserve(4 + payload.size());
    frame->push_back(std::uint8_t(n >> 24));
    frame->push_back(std::uint8_t(n >> 16));
    frame->push_back(std::uint8_t(n >> 8));
    frame->push_back(std::uint8_t(n));
    frame->insert(frame->end(), payload.begin(), payload.end());
    return frame;
}

void MessageChannel::sendFrame(std::shared_ptr<const Bytes> frame) { connection_->sendShared(std::move(frame)); }

void MessageChannel::sendData(std::string_view payload) {
    sendData(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

void MessageChannel::close(OptionalError error) {
    CloseCallback onClose;
    {
        std::lock_guard lock(lock_);
        if (!closed_) {
            closed_ = true;
            // Copied here and called after the lock is released, so onClose may itself call
            // isClosed() or close() without deadlock. Before start() it is empty and nothing is
            // called.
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
