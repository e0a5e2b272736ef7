#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// What the helper did through Accessibility, in order: attribute writes and actions.
struct AXWrite {
    AXElement element;
    std::string name;  // the attribute, or the action
    bool action = false;
    AXValue value;     // what was written (nothing for an action)
    int result = 0;    // the code the call answered
    TimePoint at;

    friend bool operator==(const AXWrite&, const AXWrite&) = default;
};

// Accessibility on the simulated desktop: the trust flag, the elements with their attributes,
// injected failures and the journal of writes.
struct AccessibilityState {
    bool trusted = false;
    std::vector<TimePoint> prompts;  // each promptForTrust(), when it came

    std::map<AXElement, std::map<std::string, AXValue>> elements;
    std::map<std::int32_t, std::uint64_t> nextNode;
    std::set<std::int32_t> hung;  // apps that answer cannotComplete at once
    std::map<std::pair<AXElement, std::string>, int> readErrors;
    std::map<std::pair<AXElement, std::string>, int> writeErrors;  // attributes and actions
    std::map<AXElement, double> timeouts;
    std::vector<AXWrite> journal;
    // Every attribute read, answered or not, per (app, attribute).
    std::map<std::pair<std::int32_t, std::string>, std::size_t> reads;
    // Other simulated services that follow writes (a moved window), called with the lock held.
    std::vector<std::function<void(const AXWrite&)>> followers;
};

// The simulated Accessibility service. Untrusted, every element call answers apiDisabled; a
// hung app answers cannotComplete; an unknown element invalidUIElement (cannotComplete for an
// app that does not exist); a missing attribute attributeUnsupported and an attribute holding
// nothing noValue. A successful write changes the element, so later reads see it.
class SimulatedAccessibility final : public Accessibility {
public:
    explicit SimulatedAccessibility(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    bool isProcessTrusted() const override;
    bool promptForTrust() override;
    int setMessagingTimeout(const AXElement& element, double seconds) override;
    int copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) override;
    int setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) override;
    int performAction(const AXElement& element, const std::string& action) override;

    // The simulation's side.
    void setTrusted(bool trusted);
    std::vector<TimePoint> prompts() const;
    // A new element of app `pid`; the app's own element (node 0) is made by the first call.
    AXElement addElement(std::int32_t pid, std::map<std::string, AXValue> attributes = {});
    // Changes the world directly: no trust needed, nothing journalled.
    void set(const AXElement& element, const std::string& attribute, AXValue value);
    std::map<std::string, AXValue> attributes(const AXElement& element) const;
    void setHung(std::int32_t pid, bool hung);
    // A failure code for reads (or writes and actions) of one attribute; 0 removes it.
    void failRead(const AXElement& element, const std::string& attribute, int code);
    void failWrite(const AXElement& element, const std::string& attributeOrAction, int code);
    std::vector<AXWrite> journal() const;
    void clearJournal();
    std::optional<double> messagingTimeout(const AXElement& element) const;
    // How often the helper has read `attribute` of any element of app `pid`.
    std::size_t readCount(std::int32_t pid, const std::string& attribute) const;
    void clearReadCounts();
    void follow(std::function<void(const AXWrite&)> follower);

private:
    int write(const AXElement& element, const std::string& name, bool action, const AXValue& value);

    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
