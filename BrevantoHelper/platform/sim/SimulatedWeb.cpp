/*
 * Answers HTTP requests from tables kept in the shared world instead of a network. A request is
 * journaled first, then either waits out a silent address or looks up a stored page. The tables
 * live in the world, so clients of one world share them.
 */
#include "platform/sim/SimulatedWeb.h"

namespace brevanto {

HttpReply SimulatedWeb::get(const std::string& url) {
    Duration wait = Duration::zero();
    {
        auto held = world_->lock();
        auto& state = world_->part<WebState>(held);
        state.journal.push_back(url);
        // Silence wins over a stored page, while a zero duration counts as not silent.
        if (const auto found = state.silent.find(url); found != state.silent.end()) wait = found->second;
    }
    if (wait > Duration::zero()) {
        // The sleep runs after the lock's scope has closed, so this request does not block the
        // world while it waits.
        world_->runtime().sleeper->sleep(wait);
        HttpReply timedOut;
        timedOut.error = "Timeout was reached";
        return timedOut;
    }
    auto held = world_->lock();
    auto& state = world_->part<WebState>(held);
    if (const auto found = state.pages.find(url); found != state.pages.end()) return found->second;
    HttpReply unreachable;
    unreachable.error = "Could not resolve host";
    return unreachable;
}

void SimulatedWeb::put(const std::string& url, HttpReply reply) {
    auto held = world_->lock();
    world_->part<WebState>(held).pages[url] = std::move(reply);
}

void SimulatedWeb::hang(const std::string& url, Duration after) {
    auto held = world_->lock();
    world_->part<WebState>(held).silent[url] = after;
}

std::vector<std::string> SimulatedWeb::journal() const {
    auto held = world_->lock();
    return world_->part<WebState>(held).journal;
}

}  // namespace brevanto
