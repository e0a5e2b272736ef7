#pragma once

namespace brevanto {

// Runs the helper with its tray icon and panel on Qt's event loop; ends the process.
[[noreturn]] void runWithPanel(int& argc, char** argv);

}  // namespace brevanto
