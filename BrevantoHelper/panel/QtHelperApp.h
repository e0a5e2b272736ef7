#pragma once

namespace brevanto {

// Opens the display the environment names (DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM) with Qt
// and returns. Qt ends a process that cannot reach its display: call it in a child only.
void openDisplay(int argc, char** argv);

// Runs the helper with its tray icon and panel on Qt's event loop; ends the process.
[[noreturn]] void runWithPanel(int& argc, char** argv);

}  // namespace brevanto
