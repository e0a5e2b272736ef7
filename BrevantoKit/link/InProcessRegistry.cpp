/*
 * Keeps advertisements and browsers in two lists under one mutex, and turns a change to an
 * advertisement into events for its advertiser and results for the started browsers of the same
 * type and domain. The handles given out hold an id and a weak pointer, and call back into the
 * registry to update, withdraw, start or cancel. Handlers are not called directly: jobs are posted
 * while the mutex is held, so they are queued in the order of the changes. That needs executors
 * that don't run a job inside post(), since a handler calling back into the registry would then
 * lock the mutex twice.
 */
#include "link/InProcessRegistry.h"

#include <algorithm>
#include <atomic>
#include <charconv>

namespace brevanto {

namespace {

// Brings the spellings of a domain to one form with a trailing dot, because domains are later
// compared as plain strings: "" and "local" become "local.", "example.com" becomes "example.com.".
std::string normalDomain(const std::string& domain) {
    if (domain.empty() || domain == "local" || domain == "local.") return InProcessRegistry::defaultDomain;
    return domain.back() == '.' ? domain : domain + ".";
}

class RegistryAdvertisement final : public Advertisement {
public:
    RegistryAdvertisement(std::weak_ptr<InProcessRegistry> registry, std::uint64_t id)
        : registry_(std::move(registry)), id_(id) {}
    // Dropping the handle ends the advertisement. After an explicit withdraw() this finds no entry
    // with the id and does nothing, as ids are not reused.
    ~RegistryAdvertisement() override { withdraw(); }

    void update(std::uint16_t port) override {
        if (auto r = registry_.lock()) r->update(id_, port);
    }
    void withdraw() override {
        if (auto r = registry_.lock()) r->withdraw(id_);
    }
    ServiceRegistration registration() const override {
        if (auto r = registry_.lock()) return r->registration(id_);
        // With the registry gone, or the entry withdrawn, the caller gets a default-constructed
        // registration.
        return {};
    }

private:
    std::weak_ptr<InProcessRegistry> registry_;
    std::uint64_t id_;
};

class RegistryBrowser final : public ServiceBrowser {
public:
    RegistryBrowser(std::weak_ptr<InProcessRegistry> registry, std::uint64_t id, std::string type)
        : registry_(std::move(registry)), id_(id), type_(std::move(type)) {}
    ~RegistryBrowser() override {
        // Passes false so that no `cancelled` state is posted on destruction; after cancel() the
        // browse is already off the list and this does nothing.
        if (auto r = registry_.lock()) r->cancelBrowser(id_, false);
    }

    const std::string& type() const override { return type_; }
    void start(ExecutorPtr executor, StateHandler onState, ResultsHandler onResults) override {
        if (auto r = registry_.lock()) {
            r->startBrowser(id_, std::move(executor), std::move(onState), std::move(onResults));
        } else if (executor && onState) {
            // No registry is left to post through, so the handle reports the failure itself, still
            // on the executor rather than inside start().
            executor->post([onState = std::move(onState)] {
                onState(BrowseStatus{BrowseState::failed, DiscoveryError{-65537, "registry gone"}});
            });
        }
    }
    void cancel() override {
        if (auto r = registry_.lock()) r->cancelBrowser(id_, true);
    }

private:
    std::weak_ptr<InProcessRegistry> registry_;
    std::uint64_t id_;
    std::string type_;
};

}  // namespace

struct InProcessRegistry::Entry {
    std::uint64_t id = 0;
    ServiceRegistration reg;
    ExecutorPtr executor;
    AdvertiseHandler onEvent;

    // The job owns copies of the handler and the event, so it can still run after the entry has
    // been withdrawn.
    void report(AdvertiseEvent event) const {
        if (executor && onEvent) {
            executor->post([handler = onEvent, event = std::move(event)] { handler(event); });
        }
    }
    AdvertiseEvent event(AdvertiseEvent::Kind kind) const {
        AdvertiseEvent e;
        e.kind = kind;
        e.service = ServiceEndpoint{reg.name, reg.type, reg.domain};
        e.port = reg.port;
        return e;
    }
    BrowseResult result() const {
        BrowseResult r;
        r.endpoint.service = ServiceEndpoint{reg.name, reg.type, reg.domain};
        r.endpoint.host = InProcessRegistry::host;
        r.endpoint.port = reg.port;
        r.interfaces = {InProcessRegistry::interfaceName};
        r.txt = reg.txt;
        return r;
    }
};

// What a running browse calls; jobs already posted check `live`, so nothing runs
// once the browser is cancelled or destroyed.
struct InProcessRegistry::Sink {
    // Atomic because it is cleared under the registry's mutex but read on the executor without it.
    std::atomic<bool> live{true};
    ServiceBrowser::StateHandler onState;
    ServiceBrowser::ResultsHandler onResults;
};

struct InProcessRegistry::Browse {
    std::uint64_t id = 0;
    std::string type;
    std::string domain;
    bool started = false;
    ExecutorPtr executor;
    std::shared_ptr<Sink> sink;

    // Needs the executor and sink that startBrowser() sets, so callers check `started` first. The
    // job holds the sink and not the Browse, which may be erased before the job runs.
    void postState(const BrowseStatus& status) const {
        executor->post([sink = sink, status] {
            if (sink->live && sink->onState) sink->onState(status);
        });
    }
    void postResults(std::vector<BrowseResult> all, std::vector<BrowseChange> changes) const {
        executor->post([sink = sink, all = std::move(all), changes = std::move(changes)] {
            if (sink->live && sink->onResults) sink->onResults(all, changes);
        });
    }
};

// The registry must be owned by a shared_ptr: the handles get weak_from_this(), which is empty
// otherwise and would leave them without effect.
std::shared_ptr<InProcessRegistry> InProcessRegistry::create() { return std::make_shared<InProcessRegistry>(); }

InProcessRegistry::InProcessRegistry() = default;

// Silences jobs still queued on the executors, which keep their sinks alive beyond the registry. A
// browse that was not started has no sink.
InProcessRegistry::~InProcessRegistry() {
    for (auto& b : browses_) {
        if (b->sink) b->sink->live = false;
    }
}

std::string alternativeServiceName(const std::string& name) {
    const auto hash = name.rfind(" #");
    if (hash != std::string::npos && hash + 2 < name.size()) {
        const char* first = name.data() + hash + 2;
        const char* last = name.data() + name.size();
        unsigned long n = 0;
        auto [ptr, ec] = std::from_chars(first, last, n);
        // Counts up only when everything after the last " #" is a number without a leading zero
        // and below 1000000: "Mac #9" gives "Mac #10". Other endings count as part of the name, so
        // "Mac #0" gives "Mac #0 #2" and "Mac #2b" gives "Mac #2b #2".
        if (ec == std::errc() && ptr == last && *first != '0' && n < 1000000) {
            return name.substr(0, hash) + " #" + std::to_string(n + 1);
        }
    }
    return name + " #2";
}

bool InProcessRegistry::nameTakenLocked(const ServiceRegistration& reg) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
        return e->reg.name == reg.name && e->reg.type == reg.type && e->reg.domain == reg.domain;
    });
}

std::shared_ptr<Advertisement> InProcessRegistry::advertise(ServiceRegistration registration, ExecutorPtr executor,
                                                            AdvertiseHandler onEvent) {
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<Entry>();
    entry->id = nextID_++;
    entry->reg = std::move(registration);
    entry->reg.domain = normalDomain(entry->reg.domain);
    entry->executor = std::move(executor);
    entry->onEvent = std::move(onEvent);
    // Repeats until the name is free, with one event for each step. If "Mac" and "Mac #2" are
    // taken, the advertiser gets a collision from "Mac" to "Mac #2", another from "Mac #2" to "Mac
    // #3", then `added` for "Mac #3". The event is built before the rename so that its service
    // still has the refused name.
    while (nameTakenLocked(entry->reg)) {
        AdvertiseEvent collision = entry->event(AdvertiseEvent::Kind::collision);
        entry->reg.name = alternativeServiceName(entry->reg.name);
        collision.newName = entry->reg.name;
        entry->report(collision);
    }
    entries_.push_back(entry);
    entry->report(entry->event(AdvertiseEvent::Kind::added));
    // Published after the entry joined the list, because the full results sent along are rebuilt
    // from that list.
    publishLocked(entry->reg.type, entry->reg.domain, {BrowseChange{BrowseChange::Kind::added, entry->result()}});
    return std::make_shared<RegistryAdvertisement>(weak_from_this(), entry->id);
}

void InProcessRegistry::update(std::uint64_t id, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == id; });
    if (it == entries_.end()) return;
    Entry& entry = **it;
    // The advertiser sees a port change as a removal and an addition, while browsers get a single
    // `changed`. The removal is built before the port is overwritten: going from 8080 to 9090 it
    // reports 8080 and the addition reports 9090.
    entry.report(entry.event(AdvertiseEvent::Kind::removed));
    entry.reg.port = port;
    entry.report(entry.event(AdvertiseEvent::Kind::added));
    publishLocked(entry.reg.type, entry.reg.domain, {BrowseChange{BrowseChange::Kind::changed, entry.result()}});
}

void InProcessRegistry::withdraw(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == id; });
    if (it == entries_.end()) return;
    // This copy keeps the entry alive after the erase, for the event and the last result. Erasing
    // comes first so that the results published below no longer contain it.
    auto entry = *it;
    entries_.erase(it);
    entry->report(entry->event(AdvertiseEvent::Kind::removed));
    publishLocked(entry->reg.type, entry->reg.domain, {BrowseChange{BrowseChange::Kind::removed, entry->result()}});
}

ServiceRegistration InProcessRegistry::registration(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
        if (e->id == id) return e->reg;
    }
    return {};
}

ServiceBrowserPtr InProcessRegistry::makeBrowser(std::string type, std::string domain) {
    std::lock_guard lock(mutex_);
    auto browse = std::make_shared<Browse>();
    browse->id = nextID_++;
    browse->type = type;
    browse->domain = normalDomain(domain);
    // Listed from now on but passed over by publishing until startBrowser() marks it started.
    browses_.push_back(browse);
    return std::make_shared<RegistryBrowser>(weak_from_this(), browse->id, std::move(type));
}

void InProcessRegistry::startBrowser(std::uint64_t id, ExecutorPtr executor, ServiceBrowser::StateHandler onState,
                                     ServiceBrowser::ResultsHandler onResults) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(browses_.begin(), browses_.end(), [&](const auto& b) { return b->id == id; });
    // Only the first start with an executor counts. A later one is ignored and keeps the first
    // handlers; one without an executor changes nothing, so the browser can still be started.
    if (it == browses_.end() || (*it)->started || !executor) return;
    Browse& browse = **it;
    browse.started = true;
    browse.executor = std::move(executor);
    browse.sink = std::make_shared<Sink>();
    browse.sink->onState = std::move(onState);
    browse.sink->onResults = std::move(onResults);
    browse.postState(BrowseStatus{BrowseState::ready, std::nullopt});
    auto all = resultsLocked(browse.type, browse.domain);
    // Services already present arrive as `added` changes, after the `ready` state. When there are
    // none, the results handler first runs at the next matching change.
    if (!all.empty()) {
        std::vector<BrowseChange> changes;
        for (const auto& r : all) changes.push_back(BrowseChange{BrowseChange::Kind::added, r});
        browse.postResults(std::move(all), std::move(changes));
    }
}

void InProcessRegistry::cancelBrowser(std::uint64_t id, bool report) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(browses_.begin(), browses_.end(), [&](const auto& b) { return b->id == id; });
    if (it == browses_.end()) return;
    auto browse = *it;
    browses_.erase(it);
    if (!browse->started) return;
    // Mutes the states and results already queued. The final `cancelled` therefore can't go
    // through the sink and captures the handler directly. A browse that was never started returned
    // above and reports nothing.
    browse->sink->live = false;
    if (report && browse->sink->onState) {
        browse->executor->post([handler = browse->sink->onState] {
            handler(BrowseStatus{BrowseState::cancelled, std::nullopt});
        });
    }
}

std::vector<BrowseResult> InProcessRegistry::resultsLocked(const std::string& type, const std::string& domain) const {
    std::vector<BrowseResult> all;
    for (const auto& e : entries_) {
        if (e->reg.type == type && e->reg.domain == domain) all.push_back(e->result());
    }
    // Injected results have no domain of their own, so they match on type alone and follow the
    // advertised ones.
    for (const auto& [t, r] : injected_) {
        if (t == type) all.push_back(r);
    }
    return all;
}

void InProcessRegistry::publishLocked(const std::string& type, const std::string& domain,
                                      const std::vector<BrowseChange>& changes) {
    for (const auto& b : browses_) {
        // An empty domain addresses browsers in every domain, which the injected results use. Each
        // browser gets the complete list for its own domain together with the changes.
        if (!b->started || b->type != type || (!domain.empty() && b->domain != domain)) continue;
        b->postResults(resultsLocked(b->type, b->domain), changes);
    }
}

std::vector<ServiceRegistration> InProcessRegistry::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<ServiceRegistration> out;
    for (const auto& e : entries_) out.push_back(e->reg);
    return out;
}

std::vector<BrowseResult> InProcessRegistry::results(const std::string& type) const {
    std::lock_guard lock(mutex_);
    // Looks in the default domain only, so services advertised in another domain are left out.
    return resultsLocked(type, defaultDomain);
}

void InProcessRegistry::injectState(const std::string& type, const BrowseStatus& status) {
    std::lock_guard lock(mutex_);
    for (const auto& b : browses_) {
        if (b->started && b->type == type) b->postState(status);
    }
}

void InProcessRegistry::injectResult(const std::string& type, BrowseResult result) {
    std::lock_guard lock(mutex_);
    injected_.emplace_back(type, result);
    publishLocked(type, {}, {BrowseChange{BrowseChange::Kind::added, std::move(result)}});
}

void InProcessRegistry::removeInjected(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::vector<BrowseChange> changes;
    for (auto it = injected_.begin(); it != injected_.end();) {
        if (it->first == type) {
            changes.push_back(BrowseChange{BrowseChange::Kind::removed, it->second});
            it = injected_.erase(it);
        } else {
            ++it;
        }
    }
    // One publication carries all removals, after the loop has emptied the list of this type; if
    // nothing matched, browsers hear nothing.
    if (!changes.empty()) publishLocked(type, {}, changes);
}

}  // namespace brevanto
