// Finds helpers on the local network: browses both service types at once, turns every
// result into a `Found` (name, helper id, endpoint, interfaces, TXT record) and reports
// the whole list on every change, with a coarse status that tells "local-network access
// not allowed" apart from other failures.
//
//   auto browser = HelperBrowser::create(loop, false);
//   browser->setLog([](const std::string& line) { ... });   // before start()
//   browser->setOnChange([](const std::vector<HelperBrowser::Found>& all) { ... });
//   browser->start(queue);
//   browser->first("_brevantopair._tcp", seconds(5), [](Result<HelperBrowser::First> r) { ... });
//
// onChange, onStatus and the log run on the queue given to start(). allFound() and
// first() may be called from any thread; first's completion runs once on the loop given
// at creation, never inside the call.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/Discovery.h"
#include "phone/ClientError.h"
#include "runtime/Executor.h"

namespace brevanto {

class HelperBrowser : public std::enable_shared_from_this<HelperBrowser> {
public:
    // One service of one helper as currently seen.
    struct Found {
        std::string name;                     // the service name: the helper's name
        std::string type;                     // the type browsed
        std::optional<std::string> helperID;  // txt["id"]
        DiscoveredEndpoint endpoint;          // ready to connect to
        std::vector<std::string> interfaces;  // where it was seen, in order
        std::map<std::string, std::string> txt;

        bool operator==(const Found&) const = default;
    };

    enum class Status { searching, denied, failed };

    // What first() completes with: the helper and how long the search took.
    struct First {
        Found found;
        Duration elapsed{};
    };

    using ChangeHandler = std::function<void(const std::vector<Found>& all)>;
    using StatusHandler = std::function<void(Status)>;
    using LogHandler = std::function<void(const std::string& line)>;

    // How often first() looks again.
    static constexpr Duration kPollInterval = std::chrono::milliseconds(20);

    // `loop` runs first()'s completions and timing. `discovery` makes the two browsers
    // (Avahi when null). `peerToPeer` has no effect on this platform.
    static std::shared_ptr<HelperBrowser> create(ExecutorPtr loop, bool peerToPeer, DiscoveryPtr discovery = nullptr);
    HelperBrowser(ExecutorPtr loop, bool peerToPeer, DiscoveryPtr discovery);

    HelperBrowser(const HelperBrowser&) = delete;
    HelperBrowser& operator=(const HelperBrowser&) = delete;

    // Starts both browsers, once; every handler and callback runs on `queue`.
    void start(ExecutorPtr queue);
    // Cancels both browsers; the found lists stay as they are.
    void stop();

    // Every found value: the control services, then the pairing services.
    std::vector<Found> allFound() const;

    // Completes with the first found value of `type` and the time since the call, looking
    // every 20 ms; with ChannelError::timeout once `timeout` has passed (at once for a zero
    // timeout, even when one is known), or ChannelError::cancelled when the browser goes away.
    void first(std::string type, Duration timeout, std::function<void(Result<First>)> completion);

    void setOnChange(ChangeHandler handler);
    ChangeHandler onChange() const;
    void setOnStatus(StatusHandler handler);
    StatusHandler onStatus() const;
    // Takes effect at start(): each browser keeps the log that was set then. By default a
    // line goes to standard output.
    void setLog(LogHandler handler);
    LogHandler log() const;

    bool peerToPeer() const { return peerToPeer_; }

private:
    struct Poll;

    static void stateChanged(const std::weak_ptr<HelperBrowser>& weak, const BrowseStatus& status,
                             const std::string& type, const LogHandler& log);
    static void resultsChanged(const std::weak_ptr<HelperBrowser>& weak, const std::vector<BrowseResult>& results,
                               const std::string& type);
    static void poll(const std::shared_ptr<Poll>& poll);
    std::vector<Found> allFoundLocked() const;

    const ExecutorPtr loop_;
    const bool peerToPeer_;
    // The control browser, then the pairing browser.
    const std::vector<ServiceBrowserPtr> browsers_;

    mutable std::mutex lock_;  // guards found_
    std::map<std::string, std::vector<Found>> found_;

    // Guards only the reading and writing of the callbacks; none is called under it.
    mutable std::mutex callbacksLock_;
    ChangeHandler onChange_;
    StatusHandler onStatus_;
    LogHandler log_;
};

}  // namespace brevanto

template <>
struct std::hash<brevanto::HelperBrowser::Found> {
    std::size_t operator()(const brevanto::HelperBrowser::Found& f) const noexcept;
};
