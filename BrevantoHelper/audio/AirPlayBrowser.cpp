/*
 * Browses for AirPlay receivers and keeps the set of names last reported. Start, retries and
 * browser callbacks all run on one queue, so only seen_, which other threads may read, needs the
 * lock. Each restart replaces the browser and takes a new generation number, by which late states
 * and outdated retries are recognised. Callbacks hold the object weakly, so a pending one does not
 * keep it alive.
 */
#include "audio/AirPlayBrowser.h"

#include "link/LogSafe.h"

namespace brevanto::audio {

std::shared_ptr<AirPlayBrowser> AirPlayBrowser::make(DiscoveryPtr discovery, const Runtime& runtime) {
    return std::make_shared<AirPlayBrowser>(std::move(discovery), runtime.makeQueue(queueLabel));
}

AirPlayBrowser::AirPlayBrowser(DiscoveryPtr discovery, ExecutorPtr queue)
    : discovery_(std::move(discovery)), queue_(std::move(queue)) {}

void AirPlayBrowser::start() {
    std::weak_ptr<AirPlayBrowser> weak = weak_from_this();
    queue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->stopped_ = false;
        self->restart();
    });
}

std::set<std::string> AirPlayBrowser::seen() const {
    std::lock_guard<std::mutex> held(lock_);
    return seen_;
}

void AirPlayBrowser::restart() {
    if (browser_) browser_->cancel();
    // Avahi has no peer-to-peer interfaces to leave out.
    browser_ = discovery_->makeBrowser(serviceType);
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<AirPlayBrowser> weak = weak_from_this();
    browser_->start(
        queue_,
        [weak, generation](const BrowseStatus& status) {
            if (auto self = weak.lock()) self->stateChanged(generation, status);
        },
        [weak](const std::vector<BrowseResult>& all, const std::vector<BrowseChange>&) {
            if (auto self = weak.lock()) self->resultsChanged(all);
        });
}

void AirPlayBrowser::stateChanged(std::uint64_t generation, const BrowseStatus& status) {
    // A browser that a restart replaced has nothing more to say.
    if (generation != generation_) return;
    switch (status.state) {
        case BrowseState::failed: {
            // One line per outage: the tries that follow fail for the same reason.
            if (!backOff_.backingOff()) {
                const std::string error = status.error ? status.error->description() : std::string("unknown error");
                log("[airplay] network browser failed: " + logSafe(error) + ", starting again in 5 s");
            }
            std::weak_ptr<AirPlayBrowser> weak = weak_from_this();
            // The waits double from 5 s: 5, 10, 20, 40, 80, 160, then 300 s at the limit.
            // backingOff() is read before next(), as next() begins the outage and would silence
            // its own first line.
            queue_->postAfter(backOff_.next(), [weak, generation] {
                auto self = weak.lock();
                // If start() ran during the wait, a newer browser is already at work and this
                // retry must not replace it.
                if (!self || self->stopped_ || self->generation_ != generation) return;
                self->restart();
            });
            break;
        }
        case BrowseState::ready:
            backOff_.reset();
            log("[airplay] network browser ready");
            break;
        case BrowseState::waiting:
        case BrowseState::cancelled:
            break;
    }
}

void AirPlayBrowser::resultsChanged(const std::vector<BrowseResult>& all) {
    std::set<std::string> names;
    for (const auto& result : all) {
        if (result.endpoint.service) names.insert(result.endpoint.service->name);
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> held(lock_);
        // seen_ starts empty, so a first report without names logs nothing. Comparing sets also
        // makes repeated names or a changed order count as no change.
        changed = names != seen_;
        seen_ = names;
    }
    if (!changed) return;
    std::string line = "[airplay] network sees ";
    bool first = true;
    for (const auto& name : names) {
        if (!first) line += ", ";
        line += logSafe(name);
        first = false;
    }
    log(line);
}

}  // namespace brevanto::audio
