/*
 * Passes downloads on to the real client and remembers, in one map under a mutex, which addresses
 * failed in transport. Fresh failures are answered from the map, stale ones are asked again.
 */
#include "audio/CoverDownloads.h"

#include <iterator>

namespace brevanto::audio {

namespace {

// Remembered failures are few (one per track whose art server failed); past this many the
// stale ones are dropped.
constexpr std::size_t kKeptFailures = 64;

}  // namespace

CoverDownloads::CoverDownloads(std::shared_ptr<HttpClient> http, const Runtime& runtime)
    : http_(std::move(http)), clock_(runtime.sleeper), queue_(runtime.makeQueue(kQueueLabel)) {}

HttpReply CoverDownloads::get(const std::string& url) {
    HttpReply reply;
    if (!http_) {
        reply.error = "no downloads";
        return reply;
    }
    {
        std::lock_guard lock(mutex_);
        if (auto failed = failures_.find(url); failed != failures_.end()) {
            if (clock_->now() - failed->second.at < kFailureMemory) {
                reply.error = failed->second.error;
                return reply;
            }
            failures_.erase(failed);
        }
    }
    // The lock is not held during the download, so one slow server does not block callers of other
    // addresses.
    reply = http_->get(url);
    std::lock_guard lock(mutex_);
    if (reply.arrived()) {
        failures_.erase(url);
        return reply;
    }
    // Read after the download, so the time spent waiting does not shorten the memory.
    const TimePoint now = clock_->now();
    if (failures_.size() >= kKeptFailures) {
        for (auto it = failures_.begin(); it != failures_.end();) {
            it = now - it->second.at >= kFailureMemory ? failures_.erase(it) : std::next(it);
        }
        // With nothing stale, the first address in sort order goes, keeping the map at 64.
        if (failures_.size() >= kKeptFailures) failures_.erase(failures_.begin());
    }
    failures_[url] = Failure{now, reply.error};
    return reply;
}

}  // namespace brevanto::audio
