// Starting a channel and waiting for its one setup report.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "link/MessageChannel.h"
#include "phone/ClientError.h"
#include "runtime/Executor.h"

namespace brevanto {

// The setup report that one open() still owes. Whichever of the channel's report and
// abandon() comes first completes the open; the other does nothing.
class OpenWait {
public:
    using Completion = std::function<void(Result<void>)>;

    OpenWait(const ExecutorPtr& loop, Completion completion) : loop_(loop), completion_(std::move(completion)) {}
    // A wait that nothing ended completes with ChannelError::cancelled.
    ~OpenWait();

    // Posts the completion to the loop; false when the open had already ended.
    bool finish(Result<void> result);
    // For an owner that goes away before the channel reported: ends the open with
    // ChannelError::cancelled.
    void abandon() { finish(Result<void>(ChannelError::cancelled)); }

private:
    // Weak: the wait may sit in a job of that very loop.
    std::weak_ptr<Executor> loop_;
    std::mutex lock_;
    std::optional<Completion> completion_;
};

// Starts `channel` with the given data and close callbacks, which the channel runs on its
// queue as they are. `completion` runs once on `loop`, never inside this call: success when
// the connection became ready, else the setup error unchanged (the network error, or
// ChannelError::cancelled). The channel is never closed here, so after a setup error the
// caller closes it.
std::shared_ptr<OpenWait> open(const MessageChannelPtr& channel, ExecutorPtr loop, MessageChannel::DataCallback onData,
                               MessageChannel::CloseCallback onClose, OpenWait::Completion completion);

}  // namespace brevanto
