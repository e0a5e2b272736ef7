#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/AutomationPermission.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct AutomationState {
    // The user's decision per target app: allowed, denied, or wouldAsk (never asked), which is
    // what an app without an entry has.
    std::map<std::string, int> consent;
    // What the user answers when the system asks: allowed unless set.
    std::map<std::string, int> answers;
    std::set<std::string> noTarget;  // apps for which no target can be made
    std::vector<std::string> prompts;  // each prompt shown, by target
    // How long a query for a target takes to answer (the system's check can hang).
    std::map<std::string, Duration> delays;
    std::vector<std::string> queries;  // each query, by target, in order
};

// The Automation permission on the simulated desktop. As on the real system, a target that
// does not run answers notRunning.
class SimulatedAutomation final : public AutomationPermission {
public:
    explicit SimulatedAutomation(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    std::optional<int> determine(const std::string& bundleID, const std::string& eventClass,
                                 const std::string& eventID, bool askUserIfNeeded) override;

    // The simulation's side.
    void setConsent(const std::string& bundleID, int status);
    void setAnswer(const std::string& bundleID, int status);
    void setNoTarget(const std::string& bundleID, bool none);
    // Each later query for the target blocks its caller this long on the runtime's clock first.
    void setDelay(const std::string& bundleID, Duration delay);
    std::vector<std::string> queries() const;
    std::vector<std::string> prompts() const;
    // The decision now, without asking and whether or not the app runs.
    static int consent(SimulatedDesktop& world, const std::string& bundleID);

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
