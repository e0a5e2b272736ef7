#pragma once

#include <optional>
#include <string>

namespace brevanto {

// Whether Qt can open the display the environment names (DISPLAY, WAYLAND_DISPLAY,
// QT_QPA_PLATFORM): none when it can, else Qt's own first complaint. Tried in a child process,
// since Qt ends a process that cannot reach its display; the child is given `timeout` seconds.
std::optional<std::string> displayProblem(int argc, char** argv, int timeoutSeconds = 5);

// Runs the helper with its tray icon and panel on Qt's event loop; ends the process.
[[noreturn]] void runWithPanel(int& argc, char** argv);

}  // namespace brevanto
