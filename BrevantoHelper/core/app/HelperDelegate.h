#pragma once

#include <functional>
#include <memory>

#include "runtime/Executor.h"

namespace brevanto {

class HelperModel;
class StatusItemController;

// The application's delegate: owns the central model, the status item and the SIGTERM
// source, and decides the order in which the process comes up and the two ways it goes down.
// Main loop only; lives as long as the process.
class HelperDelegate : public std::enable_shared_from_this<HelperDelegate> {
public:
    static constexpr const char* kSigtermLine = "[helper] SIGTERM: meter stopped, quitting";

    struct Hooks {
        // Registers the UI kit's fonts; unset when there is no panel.
        std::function<void()> registerFonts;
        // Makes the status item for the started model; unset when there is no display.
        std::function<std::shared_ptr<StatusItemController>(const std::shared_ptr<HelperModel>&)> makeStatusItem;
        // Sets up SIGTERM so that `handler` runs as a main-loop job; the result keeps it in
        // place. Unset: the real signal through a self-pipe.
        std::function<std::shared_ptr<void>(Job handler)> installSigterm;
        // Ends the process. Unset: exitProcess.
        std::function<void(int status)> exit;
    };

    // Creates the model at once (settings read, paired phones loaded); starts nothing.
    static std::shared_ptr<HelperDelegate> create(const std::function<std::shared_ptr<HelperModel>()>& makeModel,
                                                  Hooks hooks);
    HelperDelegate(const HelperDelegate&) = delete;
    HelperDelegate& operator=(const HelperDelegate&) = delete;

    // Fonts, model start, status item, then SIGTERM handling (so an earlier SIGTERM keeps its
    // default effect).
    void applicationDidFinishLaunching();
    // A normal quit: stops the sound meter if it runs, logs nothing of its own.
    void applicationWillTerminate();
    void handleSigterm();

    // The SIGTERM work: the meter stop when the delegate still exists, the last line, exit 0.
    static void sigterm(const std::weak_ptr<HelperDelegate>& delegate, const std::function<void(int)>& exit);

    const std::shared_ptr<HelperModel> model;
    std::shared_ptr<StatusItemController> statusItem;
    std::shared_ptr<void> termSource;

private:
    HelperDelegate(std::shared_ptr<HelperModel> model, Hooks hooks);

    Hooks hooks_;
};

// Flushes the log for at most 500 ms, then ends the process at once with `status`: no static
// destructors, so no global queue thread is ever destroyed.
[[noreturn]] void exitProcess(int status);

}  // namespace brevanto
