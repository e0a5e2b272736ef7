#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/ports/AirPlayBrowser.h"
#include "link/Discovery.h"
#include "runtime/BackOff.h"
#include "runtime/Runtime.h"

namespace brevanto::audio {

// Keeps the names of the AirPlay receivers visible on the local network, browsing on its own
// queue and starting again 5 s after a failure. While browsing keeps failing (no Avahi), the
// waits double up to 5 minutes and only the first failure of the outage is logged. It never
// connects to a receiver.
class AirPlayBrowser final : public brevanto::AirPlayBrowser, public std::enable_shared_from_this<AirPlayBrowser> {
public:
    static constexpr const char* queueLabel = "brevanto.airplay-browser";
    static constexpr const char* serviceType = "_airplay._tcp";
    static constexpr Duration retryDelay = std::chrono::seconds(5);
    static constexpr Duration longestRetryDelay = std::chrono::minutes(5);

    static std::shared_ptr<AirPlayBrowser> make(DiscoveryPtr discovery, const Runtime& runtime);
    AirPlayBrowser(DiscoveryPtr discovery, ExecutorPtr queue);

    void start() override;
    std::set<std::string> seen() const override;

private:
    // On the queue.
    void restart();
    void stateChanged(std::uint64_t generation, const BrowseStatus& status);
    void resultsChanged(const std::vector<BrowseResult>& all);

    DiscoveryPtr discovery_;
    ExecutorPtr queue_;
    mutable std::mutex lock_;
    // On the queue only: the current browser, and which restart made it.
    ServiceBrowserPtr browser_;
    std::uint64_t generation_ = 0;
    BackOff backOff_{retryDelay, longestRetryDelay};  // reset when a browser is ready
    std::set<std::string> seen_;  // under lock_
    bool stopped_ = false;        // while set, a retry does nothing
};

}  // namespace brevanto::audio
