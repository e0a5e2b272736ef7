// A DNS-SD registry inside one process: what one part advertises, another part of the
// same process finds. Used by tests of the server, the phone-side browser and the whole
// link, so that no test traffic depends on a daemon or leaves the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/Advertiser.h"
#include "link/Discovery.h"

namespace brevanto {

// Services are found at 127.0.0.1 on the advertised port, over the interface "lo", in
// the domain "local.". A name already taken for the same type and domain collides
// like on the network: the registry reports `collision` and registers under the
// next alternative name ("Mac" → "Mac #2" → "Mac #3").
// Thread-safe; events and results are posted to the executors given, in order.
class InProcessRegistry final : public Advertiser,
                                public Discovery,
                                public std::enable_shared_from_this<InProcessRegistry> {
public:
    static constexpr const char* host = "127.0.0.1";
    static constexpr const char* interfaceName = "lo";
    static constexpr const char* defaultDomain = "local.";

    static std::shared_ptr<InProcessRegistry> create();
    InProcessRegistry();
    ~InProcessRegistry() override;

    std::shared_ptr<Advertisement> advertise(ServiceRegistration registration, ExecutorPtr executor,
                                             AdvertiseHandler onEvent) override;
    ServiceBrowserPtr makeBrowser(std::string type, std::string domain = {}) override;

    // Services registered now, in registration order, with their final names,
    // ports and the domain "local.".
    std::vector<ServiceRegistration> registered() const;
    // The results a browser of `type` would be given now.
    std::vector<BrowseResult> results(const std::string& type) const;

    // Scripting for tests of browsers: every started browser of `type` reports `status`
    // (for example waiting with DiscoveryError::policyDenied).
    void injectState(const std::string& type, const BrowseStatus& status);
    // Adds a result that did not come from an advertisement (for example one that is
    // not a service endpoint) to the results of `type`. It stays until removeInjected.
    void injectResult(const std::string& type, BrowseResult result);
    void removeInjected(const std::string& type);

    // Internal, used by the handles this registry gives out.
    void update(std::uint64_t id, std::uint16_t port);
    void withdraw(std::uint64_t id);
    ServiceRegistration registration(std::uint64_t id) const;
    void startBrowser(std::uint64_t id, ExecutorPtr executor, ServiceBrowser::StateHandler onState,
                      ServiceBrowser::ResultsHandler onResults);
    // `report`: post `cancelled` (cancel()); false when the browser is being destroyed.
    void cancelBrowser(std::uint64_t id, bool report);

private:
    struct Entry;
    struct Browse;
    struct Sink;

    std::vector<BrowseResult> resultsLocked(const std::string& type, const std::string& domain) const;
    void publishLocked(const std::string& type, const std::string& domain,
                       const std::vector<BrowseChange>& changes);
    bool nameTakenLocked(const ServiceRegistration& reg) const;

    mutable std::mutex mutex_;
    std::uint64_t nextID_ = 1;
    std::vector<std::shared_ptr<Entry>> entries_;  // live registrations, in order
    std::vector<std::shared_ptr<Browse>> browses_;
    std::vector<std::pair<std::string, BrowseResult>> injected_;
};

// The next alternative instance name after a collision, as DNS-SD responders make it:
// "Mac" → "Mac #2", "Mac #2" → "Mac #3".
std::string alternativeServiceName(const std::string& name);

}  // namespace brevanto
