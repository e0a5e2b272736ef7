#pragma once

#include <string>
#include <vector>

#include "support/PortTypes.h"
#include "wire/MacControl.h"

namespace brevanto {

// Key presses, apps, links and Shortcuts.
class MacButtons {
public:
    virtual ~MacButtons() = default;

    virtual void press(const KeyCombo& combo, ErrorCompletion done) = 0;
    virtual void openApp(const std::string& bundleID, ErrorCompletion done) = 0;
    // The desktop's opener may take its time: `done` follows on the main loop.
    virtual void openLink(const std::string& link, ErrorCompletion done) = 0;
    // Slow and blocking: callers run these two off the main loop.
    virtual std::vector<MacApp> installedApps() = 0;
    virtual std::vector<MacShortcut> listShortcuts() = 0;
    virtual void run(const std::string& shortcutID, ErrorCompletion done) = 0;
};

}  // namespace brevanto
