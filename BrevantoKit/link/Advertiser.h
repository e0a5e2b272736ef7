// Advertising a service over DNS-SD (Bonjour): what the server's listeners use to
// announce the pairing and control services under the helper's name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Executor.h"

namespace brevanto {

// A TXT record as an ordered list of key/value pairs. The order is kept on the wire:
// a browser sees the entries in the order they stand here. Each key appears once.
using TxtRecord = std::vector<std::pair<std::string, std::string>>;

// Identity of one advertised service instance: "<name>.<type>.<domain>".
struct ServiceEndpoint {
    std::string name;    // instance name, e.g. the helper's name
    std::string type;    // "_brevanto._tcp" or "_brevantopair._tcp"
    std::string domain;  // "local." once registered; empty means the default domain

    bool operator==(const ServiceEndpoint&) const = default;
    // "Mac._brevanto._tcp.local."
    std::string description() const;
};

// What to advertise.
struct ServiceRegistration {
    std::string name;
    std::string type;
    std::string domain;  // empty: the default domain
    std::uint16_t port = 0;
    TxtRecord txt;
};

// A change in the registration of one advertised service, for the owner's log.
struct AdvertiseEvent {
    enum class Kind {
        added,      // registered (and announced) under `service`
        removed,    // no longer announced: withdrawn, moved to a new port, or the daemon went away
        collision,  // `service.name` is taken on the network; registering again as `newName`
        failed,     // registration failed with `error`; nothing is announced
    };
    Kind kind = Kind::added;
    ServiceEndpoint service;
    std::uint16_t port = 0;
    std::string newName;  // collision only
    std::string error;    // failed only

    bool operator==(const AdvertiseEvent&) const = default;
    // Text form for a log line: "add(Mac._brevanto._tcp.local.)",
    // "remove(Mac._brevanto._tcp.local.)",
    // "collision(Mac._brevanto._tcp.local.), renaming to Mac #2",
    // "failed(Mac._brevanto._tcp.local.): <error>".
    std::string description() const;
};

using AdvertiseHandler = std::function<void(const AdvertiseEvent&)>;

// One advertised service. Destroying the last reference withdraws it.
// Every method may be called from any thread and never blocks on the network.
class Advertisement {
public:
    virtual ~Advertisement() = default;

    // Announces the same service on a new port (the control listener restarted).
    // Reports `removed` for the old registration, then `added` again.
    virtual void update(std::uint16_t port) = 0;
    // Stops announcing. Reports `removed` when the service was registered. Later calls
    // and later updates do nothing. No event is reported once the removal is posted.
    virtual void withdraw() = 0;
    // The registration as currently wanted (the name changes after a collision).
    virtual ServiceRegistration registration() const = 0;
};

// Registers services. Every event of an advertisement is posted to the executor given
// to `advertise`, in the order it happened; the handler is never called inside a method.
class Advertiser {
public:
    virtual ~Advertiser() = default;

    // Starts advertising `registration`. Never fails synchronously: problems arrive as
    // `failed` events. While the backend is unavailable the registration waits and is
    // made once it becomes available.
    virtual std::shared_ptr<Advertisement> advertise(ServiceRegistration registration,
                                                     ExecutorPtr executor,
                                                     AdvertiseHandler onEvent) = 0;
};

using AdvertiserPtr = std::shared_ptr<Advertiser>;

}  // namespace brevanto
