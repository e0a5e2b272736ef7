// Browsing through the Avahi daemon (the desktop's DNS-SD responder).
#pragma once

#include <memory>
#include <string>

#include "link/Discovery.h"

namespace brevanto {

class AvahiSession;

// Browses with Avahi and resolves every service it sees, so that each result carries
// its address, port and TXT record. A service seen on several interfaces is one result
// listing those interfaces. While the daemon cannot be reached a browser is `waiting`;
// it goes `ready` (and browses) once the daemon appears. Avahi's access-denied error is
// reported as DiscoveryError::policyDenied.
class AvahiBrowser final : public Discovery {
public:
    // Never blocks and never returns null.
    static std::shared_ptr<AvahiBrowser> create();

    explicit AvahiBrowser(std::shared_ptr<AvahiSession> session);
    ~AvahiBrowser() override;

    ServiceBrowserPtr makeBrowser(std::string type, std::string domain = {}) override;

private:
    std::shared_ptr<AvahiSession> session_;
};

}  // namespace brevanto
