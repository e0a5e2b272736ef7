#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/HttpClient.h"
#include "runtime/Runtime.h"

namespace brevanto::audio {

// Where covers are downloaded: a player's artwork address and the catalogue's search and
// artwork. The downloads run on a queue of their own, so an art server that never answers holds
// up only other covers, never the background pool that switches, listings and connects share.
// An address whose download failed in transport (no answer, no connection) is not asked again
// for a while: the failure is answered at once instead. Any thread; get() blocks.
class CoverDownloads final : public HttpClient {
public:
    static constexpr const char* kQueueLabel = "brevanto.covers";
    // How long a failed address is not asked again.
    static constexpr Duration kFailureMemory = std::chrono::seconds(60);

    // Without `http` every download fails at once.
    CoverDownloads(std::shared_ptr<HttpClient> http, const Runtime& runtime);

    // The queue the downloads run on.
    const ExecutorPtr& queue() const { return queue_; }
    bool canDownload() const { return http_ != nullptr; }

    // The reply, or the remembered failure of `url` while it is fresh.
    HttpReply get(const std::string& url) override;

private:
    struct Failure {
        TimePoint at;
        std::string error;
    };

    std::shared_ptr<HttpClient> http_;
    SleeperPtr clock_;
    ExecutorPtr queue_;
    std::mutex mutex_;
    std::map<std::string, Failure> failures_;
};

}  // namespace brevanto::audio
