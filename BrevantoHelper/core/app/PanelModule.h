#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brevanto {

// What the panel module hands the helper. The module holds the tray icon, the panel and Qt;
// everything else it takes from the executable, so that a headless helper never maps Qt, GL
// or the font stack.
struct PanelEntry {
    // Raised whenever the fields below change, so that a stale module is refused.
    static constexpr std::uint32_t kAbi = 1;
    std::uint32_t abi = kAbi;
    // Opens the display the environment names (DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM) and
    // returns. Qt ends a process that cannot reach its display, so this runs in a child only.
    void (*openDisplay)(int argc, char** argv) = nullptr;
    // Runs the helper with its tray icon and panel on Qt's event loop; ends the process.
    void (*runWithPanel)(int& argc, char** argv) = nullptr;
};

// The module's exported function: `extern "C" const PanelEntry* brevantoPanelEntry()`.
inline constexpr char kPanelEntrySymbol[] = "brevantoPanelEntry";

class PanelModule {
public:
    static constexpr char kFileName[] = "brevanto-helper-panel.so";

    // The module beside the running executable (/proc/self/exe), as built, else where an
    // install puts it relative to the executable (<exe_dir>/../lib/brevanto); never looked up
    // through the current folder or the environment. The place beside the executable when it
    // is in neither (for the line that says so); none when the executable's path cannot be read.
    static std::optional<std::filesystem::path> besideExecutable();
    static std::optional<std::filesystem::path> locate(const std::filesystem::path& executable);

    struct Loaded {
        const PanelEntry* entry = nullptr;  // none when it could not be loaded
        std::string problem;                // why not, for a log line
    };
    // Loads the module at `path` with every symbol bound at once, so that a module that does
    // not fit the executable fails here rather than halfway through a run. Never unloaded:
    // Qt is not made to be unloaded.
    static Loaded load(const std::filesystem::path& path);

    struct Problem {
        enum class Kind { module, display };
        Kind kind;
        std::string text;  // log-safe
    };
    // Loads the module and opens the display in a child process given `timeoutSeconds`, so
    // that neither a broken module nor a display out of reach can end (or map Qt into) this
    // process. None when both work.
    static std::optional<Problem> probe(const std::filesystem::path& path, int argc, char** argv,
                                        int timeoutSeconds = 5);

    // With a usable display and a module that loads, runs the helper with its panel and never
    // returns; otherwise logs one line saying why and returns, for a headless run.
    static void runIfUsable(int& argc, char** argv);
};

}  // namespace brevanto
