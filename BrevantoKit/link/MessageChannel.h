#pragma once

// Frames over one connection: each frame is a 4-byte big-endian length L, then L
// payload bytes. A receiver accepts 1 <= L <= maximumFrameSize; anything else closes
// the channel with unexpected("bad length <L>").
//
// Threading: the connection is started on `queue`, and every connection callback runs
// there: onSetup, onData and the onClose that follows a read or a connection failure,
// one at a time, payloads in stream order. send and close may be called from any thread;
// a close from another thread calls onClose on that thread. No callback runs under the
// channel's lock. Each read takes whatever has arrived and delivers every complete frame
// in it; the next read is made only after the last onData returns.
//
// Life: the owner holds the channel; a read made while a frame is partly in holds it too,
// while the state handler and a read between frames hold it weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>

#include "link/Connection.h"
#include "link/LinkError.h"
#include "runtime/Executor.h"
#include "wire/Codec.h"

namespace brevanto {

class MessageChannel : public std::enable_shared_from_this<MessageChannel> {
public:
    static constexpr std::int64_t kDefaultMaximumFrameSize = 16777216;
    static constexpr std::int64_t kPairingMaximumFrameSize = 4096;

    // Once a frame's length has arrived, its payload must follow within this long, or the
    // channel closes with ChannelError::timeout: 30 s, and one more second for every 64 KiB,
    // so the largest frame has nearly five minutes even on a slow link. Between frames a
    // channel may stay idle for as long as it likes.
    static Duration frameDeadline(std::uint32_t length);

    using SetupCallback = std::function<void(OptionalError)>;
    using DataCallback = std::function<void(Bytes payload)>;
    using CloseCallback = std::function<void(OptionalError)>;

    // `connection` not yet started; nothing touches the network until start().
    static std::shared_ptr<MessageChannel> create(ConnectionPtr connection, ExecutorPtr queue);
    MessageChannel(ConnectionPtr connection, ExecutorPtr queue);

    const ConnectionPtr& connection() const { return connection_; }
    const ExecutorPtr& queue() const { return queue_; }

    // Written before start(), only read afterwards.
    std::int64_t maximumFrameSize() const { return maximumFrameSize_; }
    void setMaximumFrameSize(std::int64_t size) { maximumFrameSize_ = size; }
    // Whether a failure before the connection is ready also closes the channel.
    bool closesOnSetupFailure() const { return closesOnSetupFailure_; }
    void setClosesOnSetupFailure(bool value) { closesOnSetupFailure_ = value; }

    // onSetup is called at most once: none when the connection became ready, else the
    // error that ended the setup (cancelled for a cancel before ready). onClose is called
    // once, none for an orderly end. Returns at once. Called once.
    void start(SetupCallback onSetup, DataCallback onData, CloseCallback onClose);

    // Sends one frame: the length prefix and the payload in one send. Does not look at
    // whether the channel is closed; send failures are not reported. The payload must be
    // shorter than 4 GiB.
    void sendData(std::span<const std::uint8_t> payload);
    void sendData(std::string_view payload);
    // A payload with its length prefix, ready for sendFrame().
    static std::shared_ptr<const Bytes> makeFrame(std::string_view payload);
    // Sends a frame made by makeFrame(); the same frame may go to many channels uncopied.
    void sendFrame(std::shared_ptr<const Bytes> frame);

    // Encodes `value` with the shared JSON encoder and sends it; a value that cannot be
    // encoded (a non-finite number) sends nothing and is not reported.
    template <class T>
        requires(!std::is_convertible_v<const T&, std::string_view> &&
                 !std::is_convertible_v<const T&, std::span<const std::uint8_t>>)
    void send(const T& value) {
        if (auto text = codec::tryEncode(value)) sendData(std::string_view(*text));
    }

    // Closes once: the first call marks the channel closed and takes onClose; every call
    // cancels the connection; then the taken onClose runs with `error` on this thread.
    void close(OptionalError error = std::nullopt);

    bool isClosed() const;

private:
    struct Flag {
        std::mutex lock;
        bool value = false;
    };

    void handleState(const ConnectionState& state, const std::shared_ptr<Flag>& flag, const SetupCallback& onSetup);
    static bool reportSetup(const std::shared_ptr<Flag>& flag, const SetupCallback& onSetup, OptionalError error);
    void receiveMore();
    void received(Bytes content, bool endOfStream, OptionalError error);
    void endFrameDeadline();

    // One read takes whatever has arrived, up to this much.
    static constexpr std::size_t kReadSize = 16 * 1024;

    const ConnectionPtr connection_;
    const ExecutorPtr queue_;
    mutable std::mutex lock_;
    DataCallback onData_;  // set by start(), never changed after it
    CloseCallback onClose_;
    bool closed_ = false;
    std::int64_t maximumFrameSize_ = kDefaultMaximumFrameSize;
    bool closesOnSetupFailure_ = false;
    // On the queue only: bytes read and not yet delivered (at most one partial frame), and
    // the deadline of that frame once its length has arrived.
    Bytes inbox_;
    TimerID frameDeadline_ = 0;
};

using MessageChannelPtr = std::shared_ptr<MessageChannel>;

}  // namespace brevanto
