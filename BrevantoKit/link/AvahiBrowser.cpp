/*
 * Browses for services of one type through the Avahi daemon and reports the resolved ones as a
 * list with its changes. The handle given to the caller passes start and cancel through the
 * session's run() to an AvahiBrowse, which works on the poll thread. There each browser event adds
 * or removes a Sighting, each Sighting's resolver supplies host, port and TXT record, and
 * publish() compares the outcome with what was last reported. Results and states reach the caller
 * as jobs on its executor, through a Sink that both sides share and that can silence them.
 */
#include "link/AvahiBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "link/AvahiSession.h"
#include "link/AvahiTxt.h"

namespace brevanto {

namespace {

// Gives all domains one form, so that endpoints compare equal: null, "", "local" and "local." all
// become "local.".
std::string normalDomain(const char* domain) {
    std::string d = domain && *domain ? domain : "local";
    if (d.back() != '.') d += '.';
    return d;
}

DiscoveryError discoveryError(int avahiError) {
    // Access denied is the nearest thing Avahi has to DNS-SD's "policy denied".
    const int code = avahiError == AVAHI_ERR_ACCESS_DENIED ? DiscoveryError::policyDenied : avahiError;
    return DiscoveryError{code, avahi_strerror(avahiError)};
}

std::string interfaceName(AvahiIfIndex index) {
    char name[IF_NAMESIZE] = {};
    if (index >= 0 && if_indextoname(static_cast<unsigned>(index), name)) return name;
    // Used when the index is negative or its interface has gone: index 7 reads "if7".
    return "if" + std::to_string(index);
}

std::string addressText(const AvahiAddress* address, AvahiIfIndex index) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (!address || !avahi_address_snprint(text, sizeof text, address)) return {};
    std::string host = text;
    // A link-local IPv6 address needs its interface to be usable.
    if (address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
        (address->data.ipv6.address[1] & 0xc0) == 0x80) {
        host += "%" + interfaceName(index);
    }
    return host;
}

void browserCallback(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent, const char*, const char*,
                     const char*, AvahiLookupResultFlags, void*);
void resolverCallback(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent, const char*, const char*,
                      const char*, const char*, const AvahiAddress*, uint16_t, AvahiStringList*, AvahiLookupResultFlags,
                      void*);

// Handlers shared with the jobs posted to the caller's executor, so that nothing runs
// once the browser is cancelled or gone.
struct Sink {
    // Cleared by a cancel or by the handle's destructor, and checked by jobs on the executor just
    // before they call a handler. Atomic because these run on different threads.
    std::atomic<bool> live{true};
    ExecutorPtr executor;
    ServiceBrowser::StateHandler onState;
    ServiceBrowser::ResultsHandler onResults;
};

class AvahiBrowse;

// One service instance seen on one interface and protocol, with its resolver.
struct Sighting {
    // The resolver callback receives only the Sighting and finds its browse through this.
    AvahiBrowse* owner = nullptr;
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    // Null when there is nothing to free: it could not be made, it gave up, or it went with the
    // client.
    AvahiServiceResolver* resolver = nullptr;
    bool resolved = false;
    std::string host;
    std::uint16_t port = 0;
    TxtRecord txt;
};

struct Service {
    ServiceEndpoint id;
    // Held by pointer because Avahi keeps each Sighting's address as callback data, and that must
    // not change when the vector grows.
    std::vector<std::unique_ptr<Sighting>> sightings;
};

// One browse of one type; lives on the poll thread.
class AvahiBrowse final : public AvahiSession::Listener, public std::enable_shared_from_this<AvahiBrowse> {
public:
    AvahiBrowse(AvahiSession* session, std::string type, std::string domain)
        : session_(session), type_(std::move(type)), domain_(std::move(domain)) {}

    void start(std::shared_ptr<Sink> sink) {
        // Must be set before addListener(), which may call clientRunning() at once and post a
        // state through it.
        sink_ = std::move(sink);
        session_->addListener(shared_from_this());  // browses at once when the client runs
        // With a browser in place, clientRunning() has already posted ready. Otherwise the caller
        // is told whether the session has given up or is still waiting for the daemon.
        if (browser_) return;
        const BrowseState state = session_->gaveUp() ? BrowseState::failed : BrowseState::waiting;
        postState(BrowseStatus{state, discoveryError(waitingError())});
    }

    // Frees the browse, silences the handlers and leaves the session. The handle's destructor
    // passes false for `report`, because its owner expects no more calls; later calls do nothing.
    void cancel(bool report) {
        if (cancelled_) return;
        cancelled_ = true;
        dropAll();
        if (sink_) {
            // Results and states already queued on the executor are dropped from here on.
            sink_->live = false;
            if (report && sink_->onState) {
                // Holds the handler itself and does not check `live`, which has just been cleared;
                // otherwise this last state would never arrive.
                sink_->executor->post([handler = sink_->onState] {
                    handler(BrowseStatus{BrowseState::cancelled, std::nullopt});
                });
            }
            // The handlers may own what owns this session: let them go on the caller's
            // executor, never on the poll thread.
            auto executor = sink_->executor;
            executor->post([sink = std::move(sink_)] {});
        }
        session_->removeListener(this);
    }

    void clientRunning(AvahiClient* client) override {
        // The client can run again after re-registering its host name; the browser from before is
        // still good then and is kept.
        if (cancelled_ || browser_) return;
        browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                             domain_.empty() ? nullptr : domain_.c_str(),
                                             static_cast<AvahiLookupFlags>(0), browserCallback, this);
        client_ = client;
        if (browser_) {
            postState(BrowseStatus{BrowseState::ready, std::nullopt});
        } else {
            postState(BrowseStatus{BrowseState::failed, discoveryError(avahi_client_errno(client))});
        }
    }
    // Looking up other services does not depend on this machine's own host name, so browsing goes
    // on.
    void clientRegistering() override {}
    void clientLost(int error) override {
        // Everything made from the client goes with it.
        browser_ = nullptr;
        failed_ = false;
        client_ = nullptr;
        for (auto& s : services_) {
            // Only forgotten, not freed: the client has taken the resolvers with it, and freeing
            // them again would be a double free.
            for (auto& x : s.sightings) x->resolver = nullptr;
        }
        services_.clear();
        // With services_ empty, this reports everything listed so far as removed, ahead of the new
        // state.
        publish();
        if (cancelled_) return;
        // A disconnect means that the daemon went away and may return, so the browse waits; other
        // errors count as failures.
        const BrowseState state = error == AVAHI_ERR_DISCONNECTED ? BrowseState::waiting : BrowseState::failed;
        postState(BrowseStatus{state, discoveryError(error)});
    }

    void browserEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type, const char* domain) {
        // Skips events from a browser that has been replaced or dropped, and from one that failed
        // and waits to be freed.
        if (browser != browser_ || cancelled_ || failed_) return;
        switch (event) {
            case AVAHI_BROWSER_NEW:
                added(interface, protocol, name, type, domain);
                break;
            case AVAHI_BROWSER_REMOVE:
                // Uses type_, as added() does, so that the identity matches the stored one even if
                // Avahi spells the type differently.
                removed(interface, protocol, ServiceEndpoint{name, type_, normalDomain(domain)});
                break;
            case AVAHI_BROWSER_FAILURE: {
                const int error = avahi_client_errno(client_);
                postState(BrowseStatus{BrowseState::failed, discoveryError(error)});
                // Not from inside the browser's own callback.
                failed_ = true;
                // The job keeps this object alive. The client may be lost before it runs, and then
                // the browser is already freed; comparing the pointers without following them
                // detects that.
                session_->run([self = shared_from_this(), browser] {
                    if (self->browser_ != browser) return;  // already gone with the client
                    self->dropAll();
                    self->publish();
                });
                break;
            }
            default:
                break;
        }
    }

    void resolverEvent(Sighting* sighting, AvahiResolverEvent event, const AvahiAddress* address, uint16_t port,
                       AvahiStringList* txt) {
        if (cancelled_) return;
        // The resolver stays open after a find, so a later change of address, port or TXT record
        // can arrive here again and overwrite the values.
        if (event == AVAHI_RESOLVER_FOUND) {
            sighting->resolved = true;
            sighting->host = addressText(address, sighting->interface);
            sighting->port = port;
            sighting->txt = txtRecordOf(txt);
        } else {
            // Not resolvable now (it timed out); it shows again when it is announced again.
            sighting->resolved = false;
            avahi_service_resolver_free(sighting->resolver);
            // Cleared so that removed() and dropAll() do not free it a second time. The service
            // stays listed if another of its sightings is resolved.
            sighting->resolver = nullptr;
        }
        publish();
    }

private:
    // Falls back to "no daemon" when the session has recorded no error, so a waiting state still
    // carries a reason.
    int waitingError() const { return session_->lastError() ? session_->lastError() : AVAHI_ERR_NO_DAEMON; }

    // Files the sighting under its service and starts resolving it. One service seen over IPv4 and
    // IPv6 on eth0 is one Service with two sightings.
    void added(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
               const char* domain) {
        const ServiceEndpoint id{name, type_, normalDomain(domain)};
        auto it = std::find_if(services_.begin(), services_.end(), [&](const Service& s) { return s.id == id; });
        if (it == services_.end()) {
            services_.push_back(Service{id, {}});
            // push_back() may have moved the vector's storage, so the iterator is taken anew.
            it = services_.end() - 1;
        }
        for (const auto& s : it->sightings) {
            // A repeated announcement must not start a second resolver for the same interface and
            // protocol.
            if (s->interface == interface && s->protocol == protocol) return;
        }
        auto sighting = std::make_unique<Sighting>();
        // Owner and interface are set before the resolver is made, because its callback reads
        // both.
        sighting->owner = this;
        sighting->interface = interface;
        sighting->protocol = protocol;
        // The last protocol argument asks for an address of the same family as the sighting, which
        // lets current() judge the address by the sighting's protocol. If this returns null, the
        // sighting stays unresolved.
        sighting->resolver = avahi_service_resolver_new(client_, interface, protocol, name, type, domain, protocol,
                                                        static_cast<AvahiLookupFlags>(0), resolverCallback,
                                                        sighting.get());
        it->sightings.push_back(std::move(sighting));
        // The new sighting has no address yet, but it adds its interface to a service that is
        // already listed.
        publish();
    }

    void removed(AvahiIfIndex interface, AvahiProtocol protocol, const ServiceEndpoint& id) {
        auto it = std::find_if(services_.begin(), services_.end(), [&](const Service& s) { return s.id == id; });
        if (it == services_.end()) return;
        // Drops only the sighting from this interface and protocol. A service seen on eth0 and
        // wlan0 survives the loss of eth0, with its host taken from what is left.
        std::erase_if(it->sightings, [&](const std::unique_ptr<Sighting>& s) {
            if (s->interface != interface || s->protocol != protocol) return false;
            if (s->resolver) avahi_service_resolver_free(s->resolver);
            return true;
        });
        if (it->sightings.empty()) services_.erase(it);
        publish();
    }

    // Frees the resolvers and the browser while the client still exists; after a lost client,
    // clientLost() clears the pointers instead. Must not run inside the browser's own callback.
    void dropAll() {
        for (auto& s : services_) {
            for (auto& x : s.sightings) {
                if (x->resolver) avahi_service_resolver_free(x->resolver);
            }
        }
        services_.clear();
        if (browser_) avahi_service_browser_free(browser_);
        browser_ = nullptr;
        failed_ = false;
    }

    // A service is listed once one of its sightings resolved; IPv4 is preferred.
    std::vector<BrowseResult> current() const {
        std::vector<BrowseResult> all;
        for (const auto& s : services_) {
            const Sighting* best = nullptr;
            for (const auto& x : s.sightings) {
                if (!x->resolved) continue;
                // The first resolved sighting wins unless it is not IPv4 and an IPv4 one follows.
                // From IPv6 on eth0, IPv4 on eth0 and IPv4 on wlan0, this picks IPv4 on eth0.
                if (!best || (best->protocol != AVAHI_PROTO_INET && x->protocol == AVAHI_PROTO_INET)) best = x.get();
            }
            if (!best) continue;
            BrowseResult r;
            r.endpoint.service = s.id;
            r.endpoint.host = best->host;
            r.endpoint.port = best->port;
            // Lists the interfaces of all sightings, resolved or not. IPv4 and IPv6 on eth0 give
            // the name once.
            for (const auto& x : s.sightings) {
                std::string name = interfaceName(x->interface);
                if (std::find(r.interfaces.begin(), r.interfaces.end(), name) == r.interfaces.end()) {
                    r.interfaces.push_back(std::move(name));
                }
            }
            r.txt = best->txt;
            all.push_back(std::move(r));
        }
        return all;
    }

    // Posts the whole list together with what changed since the last report, matching services by
    // identity. If A and B were reported and now B has a new port and C is new, the changes are A
    // removed, B changed, C added.
    void publish() {
        std::vector<BrowseResult> all = current();
        std::vector<BrowseChange> changes;
        auto find = [](const std::vector<BrowseResult>& list, const BrowseResult& r) {
            return std::find_if(list.begin(), list.end(),
                                [&](const BrowseResult& x) { return x.endpoint.service == r.endpoint.service; });
        };
        for (const auto& old : reported_) {
            // A service that has gone is no longer in the new list, so its change carries the
            // result last reported.
            if (find(all, old) == all.end()) changes.push_back(BrowseChange{BrowseChange::Kind::removed, old});
        }
        for (const auto& now : all) {
            auto old = find(reported_, now);
            if (old == reported_.end()) {
                changes.push_back(BrowseChange{BrowseChange::Kind::added, now});
            } else if (!(*old == now)) {
                changes.push_back(BrowseChange{BrowseChange::Kind::changed, now});
            }
        }
        // Called after every event, many of which alter nothing the caller can see.
        if (changes.empty()) return;
        // Copied before `all` is moved into the job below.
        reported_ = all;
        if (!sink_ || !sink_->onResults || cancelled_) return;
        sink_->executor->post([sink = sink_, all = std::move(all), changes = std::move(changes)] {
            // Checked when the job runs rather than when it is posted, since a cancel may come in
            // between.
            if (sink->live) sink->onResults(all, changes);
        });
    }

    void postState(BrowseStatus status) const {
        if (!sink_ || !sink_->onState) return;
        sink_->executor->post([sink = sink_, status = std::move(status)] {
            if (sink->live) sink->onState(status);
        });
    }

    // A plain pointer; the handle's shared reference keeps the session alive.
    AvahiSession* session_;
    std::string type_;
    std::string domain_;
    // Null before start() and after cancel(); postState() and publish() then post nothing.
    std::shared_ptr<Sink> sink_;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::vector<Service> services_;  // first seen first
    std::vector<BrowseResult> reported_;
    bool cancelled_ = false;
    bool failed_ = false;  // the browser reported failure and waits to be freed
};

void browserCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                     AvahiLookupResultFlags, void* self) {
    static_cast<AvahiBrowse*>(self)->browserEvent(browser, interface, protocol, event, name, type, domain);
}

void resolverCallback(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                      const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                      AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    // The address given to avahi_service_resolver_new(). A Sighting's resolver is freed before the
    // Sighting itself, so the pointer holds for as long as callbacks come.
    auto* sighting = static_cast<Sighting*>(self);
    sighting->owner->resolverEvent(sighting, event, address, port, txt);
}

// The caller's side of one browse. It shares the Sink with the AvahiBrowse, so it can silence the
// handlers without waiting for the poll thread.
class AvahiServiceBrowserHandle final : public ServiceBrowser {
public:
    // Members are initialised in the order they are declared, and this relies on it: browse_ needs
    // session_ set, and type_ must copy `type` before browse_ moves it away.
    AvahiServiceBrowserHandle(std::shared_ptr<AvahiSession> session, std::string type, std::string domain)
        : session_(std::move(session)),
          type_(type),
          browse_(std::make_shared<AvahiBrowse>(session_.get(), std::move(type), std::move(domain))) {}
    ~AvahiServiceBrowserHandle() override {
        // Silences queued jobs at once; the browse itself is taken down afterwards through the
        // session.
        if (sink_) sink_->live = false;
        session_->run([b = browse_] { b->cancel(false); });
    }

    const std::string& type() const override { return type_; }

    void start(ExecutorPtr executor, StateHandler onState, ResultsHandler onResults) override {
        // A browser starts once: sink_ stays set after a cancel, so a second start does nothing. A
        // null executor leaves it unstarted.
        if (sink_ || !executor) return;
        sink_ = std::make_shared<Sink>();
        sink_->executor = std::move(executor);
        sink_->onState = std::move(onState);
        sink_->onResults = std::move(onResults);
        // False means the session did not take the job, so AvahiBrowse will post no state and the
        // failure is posted from here.
        if (!session_->run([b = browse_, sink = sink_] { b->start(sink); })) {
            sink_->executor->post([sink = sink_] {
                if (sink->live && sink->onState) {
                    sink->onState(BrowseStatus{BrowseState::failed, discoveryError(AVAHI_ERR_FAILURE)});
                }
            });
        }
    }

    void cancel() override {
        // The Sink stays live until this job runs, so results may still arrive shortly after the
        // call; the cancelled state follows them.
        session_->run([b = browse_] { b->cancel(true); });
    }

private:
    std::shared_ptr<AvahiSession> session_;
    std::string type_;
    std::shared_ptr<AvahiBrowse> browse_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace

std::shared_ptr<AvahiBrowser> AvahiBrowser::create() { return std::make_shared<AvahiBrowser>(AvahiSession::create()); }

AvahiBrowser::AvahiBrowser(std::shared_ptr<AvahiSession> session) : session_(std::move(session)) {}

AvahiBrowser::~AvahiBrowser() = default;

// Browsers made here share one session, so one client serves them all. Nothing is browsed until
// start() is called.
ServiceBrowserPtr AvahiBrowser::makeBrowser(std::string type, std::string domain) {
    return std::make_shared<AvahiServiceBrowserHandle>(session_, std::move(type), std::move(domain));
}

}  // namespace brevanto
