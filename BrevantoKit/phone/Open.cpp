#include "phone/Open.h"

namespace brevanto {

OpenWait::~OpenWait() {
    // Only reached when the channel dropped its setup callback unrun (it went away before
    // its connection reported); the caller still gets its one completion.
    abandon();
}

bool OpenWait::finish(Result<void> result) {
    std::optional<Completion> completion;
    {
        std::lock_guard lock(lock_);
        if (!completion_) return false;
        completion.swap(completion_);
    }
    auto loop = loop_.lock();
    if (!loop) return true;
    loop->post([completion = std::move(*completion), result = std::move(result)] {
        if (completion) completion(result);
    });
    return true;
}

std::shared_ptr<OpenWait> open(const MessageChannelPtr& channel, ExecutorPtr loop, MessageChannel::DataCallback onData,
                               MessageChannel::CloseCallback onClose, OpenWait::Completion completion) {
    auto wait = std::make_shared<OpenWait>(loop, std::move(completion));
    channel->start([wait](OptionalError error) { wait->finish(Result<void>::fromOptional(std::move(error))); },
                   std::move(onData), std::move(onClose));
    return wait;
}

}  // namespace brevanto
