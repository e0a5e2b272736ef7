// Advertising through the Avahi daemon (the desktop's DNS-SD responder).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "link/Advertiser.h"
#include "runtime/Executor.h"

namespace brevanto {

class AvahiSession;

// Registers each advertisement as its own Avahi entry group. A name taken on the
// network is replaced by Avahi's alternative name and registered again (reported as
// `collision`, then `added`). The daemon may come and go: registrations are made when
// it appears and reported `removed` when it goes away.
class AvahiAdvertiser final : public Advertiser {
public:
    using ProblemHandler = std::function<void(const std::string& problem)>;

    // Connects to the daemon over the system bus without blocking. When the daemon (or
    // the bus) cannot be reached, `onUnavailable` is posted once to `executor` with the
    // reason, and the advertiser runs without advertising until the daemon appears.
    // Never returns null.
    static std::shared_ptr<AvahiAdvertiser> create(ExecutorPtr executor, ProblemHandler onUnavailable);

    explicit AvahiAdvertiser(std::shared_ptr<AvahiSession> session);
    ~AvahiAdvertiser() override;

    std::shared_ptr<Advertisement> advertise(ServiceRegistration registration, ExecutorPtr executor,
                                             AdvertiseHandler onEvent) override;

private:
    std::shared_ptr<AvahiSession> session_;
};

}  // namespace brevanto
