#pragma once

#include <string>

#include "icons/Icon.h"
#include "wire/MacControl.h"

namespace brevanto {

// The icon and the words of each Mac switch and action, as the panel's tiles show them. The
// texts are keys of the application's main string table.
struct MacSwitchLabels {
    static Icon icon(MacSwitch which);
    static Icon icon(MacAction action);
    // What the switch is doing now; only dark mode has its own text while it needs permission.
    static std::string label(MacSwitch which, bool on, bool needsPermission);
    static std::string label(MacAction action);
};

}  // namespace brevanto
