/*
 * Chooses an icon and a string table key for each Mac switch and action, and looks the key up in
 * the main table to get the label. Switches go through key(), which weighs state and permission;
 * actions are chosen directly.
 */
#include "menu/MacSwitchLabels.h"

#include "text/StringTable.h"

namespace brevanto {
namespace {

// The returned text is the lookup key itself, so rewording it here needs the same change in the
// table. Missing permission outranks the state: dark mode that is on but lacks permission still
// reads "Allow dark mode on the Mac".
const char* key(MacSwitch which, bool on, bool needsPermission) {
    switch (which) {
    case MacSwitch::darkMode:
        if (needsPermission) return "Allow dark mode on the Mac";
        return on ? "Dark mode is on" : "Dark mode is off";
    case MacSwitch::keepAwake:
        return on ? "Mac stays awake" : "Mac can sleep";
    case MacSwitch::hideDesktop:
        return on ? "Desktop icons are hidden" : "Desktop icons are showing";
    case MacSwitch::screenSaver:
        return on ? "Screen saver is running" : "Start screen saver";
    case MacSwitch::screenSaverEnabled:
        return on ? "Screen saver is enabled" : "Screen saver is disabled";
    case MacSwitch::displayOff:
        return on ? "Display is off" : "Display is on";
    }
    return "";
}

}  // namespace

Icon MacSwitchLabels::icon(MacSwitch which) {
    switch (which) {
    case MacSwitch::darkMode:
        return Icon::moon;
    case MacSwitch::keepAwake:
        return Icon::activity;
    case MacSwitch::hideDesktop:
        return Icon::folder;
    case MacSwitch::screenSaver:
        return Icon::image;
    case MacSwitch::screenSaverEnabled:
        return Icon::time;
    case MacSwitch::displayOff:
        return Icon::monitor;
    }
    return Icon::mac;
}

// Any action other than lock gets the power icon, just as its label is "Sleep".
Icon MacSwitchLabels::icon(MacAction action) { return action == MacAction::lock ? Icon::lock : Icon::power; }

std::string MacSwitchLabels::label(MacSwitch which, bool on, bool needsPermission) {
    return StringTable::main().lookup(key(which, on, needsPermission));
}

std::string MacSwitchLabels::label(MacAction action) {
    return StringTable::main().lookup(action == MacAction::lock ? "Lock" : "Sleep");
}

}  // namespace brevanto
