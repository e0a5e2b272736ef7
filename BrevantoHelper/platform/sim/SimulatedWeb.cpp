#include "platform/sim/SimulatedWeb.h"

namespace brevanto {

HttpReply SimulatedWeb::get(const std::string& url) {
    auto held = world_->lock();
    auto& state = world_->part<WebState>(held);
    state.journal.push_back(url);
    if (const auto found = state.pages.find(url); found != state.pages.end()) return found->second;
    HttpReply unreachable;
    unreachable.error = "Could not resolve host";
    return unreachable;
}

void SimulatedWeb::put(const std::string& url, HttpReply reply) {
    auto held = world_->lock();
    world_->part<WebState>(held).pages[url] = std::move(reply);
}

std::vector<std::string> SimulatedWeb::journal() const {
    auto held = world_->lock();
    return world_->part<WebState>(held).journal;
}

}  // namespace brevanto
