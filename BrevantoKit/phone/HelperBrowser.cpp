/*
 * Browses the helper service types and keeps the latest result list of each type under one lock. A
 * report enters through the browser's callback on the caller's queue, becomes a list of found
 * values, replaces the stored list for its type, and goes out as the merged list. Searches run
 * apart from this, as repeating jobs on the loop that read the same stored lists. Callbacks and
 * jobs reach the browser object through weak pointers, so each must first check that it still
 * exists.
 */
#include "phone/HelperBrowser.h"

#include <cstdio>
#include <utility>

#include "link/AvahiBrowser.h"
#include "link/LogSafe.h"
#include "wire/BrevantoService.h"
#include "wire/Hash.h"

namespace brevanto {

namespace {

std::vector<ServiceBrowserPtr> makeBrowsers(DiscoveryPtr discovery) {
    if (!discovery) discovery = AvahiBrowser::create();
    return {discovery->makeBrowser(std::string(BrevantoService::controlType)),
            discovery->makeBrowser(std::string(BrevantoService::pairingType))};
}

// The length is passed on, so a zero byte inside the line does not cut it short, and the flush
// shows each line at once even when output goes to a pipe.
void writeToStandardOutput(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// None when the result names only an address, not a service.
std::optional<HelperBrowser::Found> makeFound(const BrowseResult& result, const std::string& type) {
    if (!result.endpoint.service) return std::nullopt;
    HelperBrowser::Found found;
    found.name = result.endpoint.service->name;
    found.type = type;
    if (result.txt) {
        // A key given twice counts with its first value, as DNS-SD readers do.
        for (const auto& [key, value] : *result.txt) found.txt.emplace(key, value);
    }
    // The id stays in txt as well. A missing key leaves helperID unset, which differs from a key
    // with an empty value.
    if (auto id = found.txt.find("id"); id != found.txt.end()) found.helperID = id->second;
    found.endpoint = result.endpoint;
    found.interfaces = result.interfaces;
    return found;
}

}  // namespace

// One first() under way. Jobs on the loop hold it; it holds nothing strongly, so neither
// a released browser nor a destroyed loop is kept alive by a search.
struct HelperBrowser::Poll {
    std::weak_ptr<HelperBrowser> browser;
    std::weak_ptr<Executor> loop;
    std::string type;
    Duration timeout{};
    TimePoint start{};
    // Also marks the search as open: poll() empties it when the search ends and returns early when
    // it is empty.
    std::function<void(Result<First>)> completion;
};

// The object must be owned by a shared_ptr: start() and first() use weak_from_this(), which is
// empty otherwise, so no change would be reported and a search would end as cancelled.
std::shared_ptr<HelperBrowser> HelperBrowser::create(ExecutorPtr loop, bool peerToPeer, DiscoveryPtr discovery) {
    return std::make_shared<HelperBrowser>(std::move(loop), peerToPeer, std::move(discovery));
}

HelperBrowser::HelperBrowser(ExecutorPtr loop, bool peerToPeer, DiscoveryPtr discovery)
    : loop_(std::move(loop)),
      peerToPeer_(peerToPeer),
      browsers_(makeBrowsers(std::move(discovery))),
      log_(writeToStandardOutput) {}

void HelperBrowser::start(ExecutorPtr queue) {
    // Each state handler keeps the log of this moment, so its lines are written even
    // after the browser object is gone.
    const LogHandler currentLog = log();
    const std::weak_ptr<HelperBrowser> weak = weak_from_this();
    for (const auto& browser : browsers_) {
        // The replacement is also the key in found_ and the type of each found value, so results
        // of a browser with an empty type are matched by first("?"), not by first("").
        const std::string type = browser->type().empty() ? std::string("?") : browser->type();
        browser->start(
            queue,
            [weak, type, currentLog](const BrowseStatus& status) { stateChanged(weak, status, type, currentLog); },
            [weak, type](const std::vector<BrowseResult>& all, const std::vector<BrowseChange>&) {
                resultsChanged(weak, all, type);
            });
    }
}

void HelperBrowser::stop() {
    for (const auto& browser : browsers_) browser->cancel();
}

// Logs every state, but reports only those that map to a status. Waiting with policyDenied gives
// denied, while waiting for another reason gives nothing, since the browse has not ended. Failed
// gives denied or failed by the same test, and cancelled stays silent.
void HelperBrowser::stateChanged(const std::weak_ptr<HelperBrowser>& weak, const BrowseStatus& status,
                                 const std::string& type, const LogHandler& log) {
    if (log) log("[browser] " + logSafe(type + ": " + status.description()));

    const auto self = weak.lock();
    if (!self) return;
    const StatusHandler onStatus = self->onStatus();
    if (!onStatus) return;

    const bool denied = status.error && status.error->code == DiscoveryError::policyDenied;
    switch (status.state) {
        case BrowseState::ready:
            onStatus(Status::searching);
            break;
        case BrowseState::waiting:
            if (denied) onStatus(Status::denied);
            break;
        case BrowseState::failed:
            onStatus(denied ? Status::denied : Status::failed);
            break;
        case BrowseState::cancelled:
            break;
    }
}

void HelperBrowser::resultsChanged(const std::weak_ptr<HelperBrowser>& weak, const std::vector<BrowseResult>& results,
                                   const std::string& type) {
    const auto self = weak.lock();
    if (!self) return;

    std::vector<Found> list;
    list.reserve(results.size());
    for (const auto& result : results) {
        if (auto found = makeFound(result, type)) list.push_back(std::move(*found));
    }

    // The new list replaces the old one, so vanished services drop out without the change records.
    // With two values stored for one type and one for the other, a report of three for the latter
    // passes five to onChange. The copy is made under the same lock as the update, and the handler
    // runs after it is released, so it may call allFound() without deadlock.
    std::vector<Found> all;
    {
        std::lock_guard lock(self->lock_);
        self->found_[type] = std::move(list);
        all = self->allFoundLocked();
    }
    if (const ChangeHandler onChange = self->onChange()) onChange(all);
}

std::vector<HelperBrowser::Found> HelperBrowser::allFound() const {
    std::lock_guard lock(lock_);
    return allFoundLocked();
}

// The caller must hold lock_, which is not recursive. Types come in the map's string order, and
// values within a type in the order the browser reported them.
std::vector<HelperBrowser::Found> HelperBrowser::allFoundLocked() const {
    std::vector<Found> all;
    for (const auto& [type, list] : found_) all.insert(all.end(), list.begin(), list.end());
    return all;
}

void HelperBrowser::first(std::string type, Duration timeout, std::function<void(Result<First>)> completion) {
    auto p = std::make_shared<Poll>();
    p->browser = weak_from_this();
    p->loop = loop_;
    p->type = std::move(type);
    p->timeout = timeout;
    // Taken here rather than at the first look, so time spent queued on the loop counts towards
    // the timeout.
    p->start = loop_->now();
    p->completion = std::move(completion);
    // The first look is posted too, so even an immediate answer comes after this returns.
    loop_->post([p] { poll(p); });
}

// Each run takes one look, then either ends the search or posts the next run. With a timeout of 50
// ms the looks come at about 0, 20 and 40 ms, and the run at about 60 ms reports the timeout, so
// it can come an interval late, or later on a busy loop.
void HelperBrowser::poll(const std::shared_ptr<Poll>& p) {
    const auto loop = p->loop.lock();
    if (!loop || !p->completion) return;
    auto finish = [&](Result<First> result) {
        // The completion is moved out and the field cleared before the call, so the search is
        // already over while the caller's code runs.
        auto completion = std::move(p->completion);
        p->completion = nullptr;
        completion(std::move(result));
    };

    std::vector<Found> all;
    {
        // The strong pointer lasts only for this block, so the browser is not held while a match
        // is reported or until the next look.
        const auto self = p->browser.lock();
        if (!self) return finish(Result<First>(ChannelError::cancelled));
        // The time is checked before looking: a zero timeout fails even when a match is known.
        if (loop->now() - p->start >= p->timeout) return finish(Result<First>(ChannelError::timeout));
        all = self->allFound();
    }
    for (auto& found : all) {
        if (found.type == p->type) return finish(First{std::move(found), loop->now() - p->start});
    }
    loop->postAfter(kPollInterval, [p] { poll(p); });
}

void HelperBrowser::setOnChange(ChangeHandler handler) {
    std::lock_guard lock(callbacksLock_);
    onChange_ = std::move(handler);
}

// Returns a copy, so the caller can run it with the lock released, and a handler replaced
// meanwhile still finishes its call.
HelperBrowser::ChangeHandler HelperBrowser::onChange() const {
    std::lock_guard lock(callbacksLock_);
    return onChange_;
}

void HelperBrowser::setOnStatus(StatusHandler handler) {
    std::lock_guard lock(callbacksLock_);
    onStatus_ = std::move(handler);
}

HelperBrowser::StatusHandler HelperBrowser::onStatus() const {
    std::lock_guard lock(callbacksLock_);
    return onStatus_;
}

void HelperBrowser::setLog(LogHandler handler) {
    std::lock_guard lock(callbacksLock_);
    log_ = std::move(handler);
}

HelperBrowser::LogHandler HelperBrowser::log() const {
    std::lock_guard lock(callbacksLock_);
    return log_;
}

}  // namespace brevanto

// Covers the fields that equality compares, so equal values hash alike. Sizes go in before the
// elements to mark where each group ends: interfaces a and b with no TXT feed 2, a, b, 0, while no
// interfaces and the TXT pair a=b feed 0, 1, a, b.
std::size_t std::hash<brevanto::HelperBrowser::Found>::operator()(const brevanto::HelperBrowser::Found& f) const noexcept {
    using brevanto::hashCombine;
    const std::hash<std::string> text;
    std::size_t seed = text(f.name);
    seed = hashCombine(seed, text(f.type));
    seed = hashCombine(seed, f.helperID ? text(*f.helperID) : 0x1d1e);
    seed = hashCombine(seed, std::hash<brevanto::DiscoveredEndpoint>{}(f.endpoint));
    seed = hashCombine(seed, f.interfaces.size());
    for (const auto& name : f.interfaces) seed = hashCombine(seed, text(name));
    seed = hashCombine(seed, f.txt.size());
    for (const auto& [key, value] : f.txt) seed = hashCombine(hashCombine(seed, text(key)), text(value));
    return seed;
}
