// Browsing DNS-SD (Bonjour) services: how the phone side finds helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/Advertiser.h"
#include "runtime/Executor.h"

namespace brevanto {

// A browse error: a DNS-SD style code (negative) with the backend's own text.
struct DiscoveryError {
    // Local-network browsing is not allowed (the DNS-SD "policy denied" code).
    static constexpr int policyDenied = -65570;

    int code = 0;
    std::string text;

    bool operator==(const DiscoveryError&) const = default;
    // "<text> (<code>)"
    std::string description() const;
};

enum class BrowseState { ready, waiting, failed, cancelled };

struct BrowseStatus {
    BrowseState state = BrowseState::ready;
    std::optional<DiscoveryError> error;  // waiting and failed only

    bool operator==(const BrowseStatus&) const = default;
    // "ready", "waiting(<error>)", "failed(<error>)", "cancelled"
    std::string description() const;
};

// Where a browse result can be reached. A Bonjour result names a service (`service`
// set) and carries the address it resolved to; a result that names only an address
// (`service` absent) is not a service endpoint.
struct DiscoveredEndpoint {
    std::optional<ServiceEndpoint> service;
    std::string host;  // numeric address: "127.0.0.1", "fe80::1%eth0"
    std::uint16_t port = 0;

    bool operator==(const DiscoveredEndpoint&) const = default;
    // "Mac._brevanto._tcp.local. at 127.0.0.1:49152", or "127.0.0.1:49152"
    std::string description() const;
};

// One service as currently seen.
struct BrowseResult {
    DiscoveredEndpoint endpoint;
    // Names of the network interfaces the service was seen on, in the order seen.
    std::vector<std::string> interfaces;
    // The TXT record in its wire order; absent when the result carries none.
    std::optional<TxtRecord> txt;

    bool operator==(const BrowseResult&) const = default;
};

struct BrowseChange {
    enum class Kind { added, removed, changed };
    Kind kind = Kind::added;
    BrowseResult result;  // for `removed`, the result as last seen

    bool operator==(const BrowseChange&) const = default;
};

// One browse of one service type. Handlers run on the executor given to start(), in
// the order things happened, never inside a method of this class.
class ServiceBrowser {
public:
    using StateHandler = std::function<void(const BrowseStatus&)>;
    // Always the full current set (first seen first), plus what changed to make it.
    using ResultsHandler =
        std::function<void(const std::vector<BrowseResult>& all, const std::vector<BrowseChange>& changes)>;

    // Destroying the browser cancels it; no handler runs afterwards.
    virtual ~ServiceBrowser() = default;

    virtual const std::string& type() const = 0;
    // Starts browsing; once only. The first state is `ready` when browsing runs,
    // `waiting` when the backend is not reachable yet, `failed` when it cannot run.
    virtual void start(ExecutorPtr executor, StateHandler onState, ResultsHandler onResults) = 0;
    // Stops browsing: reports `cancelled` once (if started) and nothing after it.
    virtual void cancel() = 0;
};

using ServiceBrowserPtr = std::shared_ptr<ServiceBrowser>;

// Makes browsers. `domain` empty means the default domain.
class Discovery {
public:
    virtual ~Discovery() = default;
    virtual ServiceBrowserPtr makeBrowser(std::string type, std::string domain = {}) = 0;
};

using DiscoveryPtr = std::shared_ptr<Discovery>;

}  // namespace brevanto

template <>
struct std::hash<brevanto::ServiceEndpoint> {
    std::size_t operator()(const brevanto::ServiceEndpoint& e) const noexcept;
};
template <>
struct std::hash<brevanto::DiscoveredEndpoint> {
    std::size_t operator()(const brevanto::DiscoveredEndpoint& e) const noexcept;
};
