#pragma once

#include <memory>
#include <string>

#include "platform/SystemPower.h"

namespace brevanto {
class Accessibility;
class KeyEvents;
class ProcessLauncher;
}  // namespace brevanto

namespace brevanto::mac {

// Lock, sleep and display sleep the Mac's way: the power tool for sleep and the display, the
// system's Control-Command-Q shortcut for the lock.
class ScriptSystemPower final : public SystemPower {
public:
    static constexpr const char* pmsetPath = "/usr/bin/pmset";

    // `pmset` is the power tool's path; tests point it at a script of their own. Any service
    // may be null: its action is then unavailable.
    ScriptSystemPower(std::shared_ptr<ProcessLauncher> launcher, std::shared_ptr<KeyEvents> keys,
                      std::shared_ptr<Accessibility> accessibility, std::string pmset = pmsetPath);

    PowerOutcome lock() override;
    PowerOutcome sleep() override;
    PowerOutcome displayOff() override;

private:
    PowerOutcome runPmset(const std::string& action);

    std::shared_ptr<ProcessLauncher> launcher_;
    std::shared_ptr<KeyEvents> keys_;
    std::shared_ptr<Accessibility> accessibility_;
    std::string pmset_;
};

}  // namespace brevanto::mac
