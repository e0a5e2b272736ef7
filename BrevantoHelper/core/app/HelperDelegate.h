#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "runtime/Executor.h"

namespace brevanto {

class HelperModel;

// The application's delegate: owns the central model, the status item and the SIGTERM
// source, and decides the order in which the process comes up and the two ways it goes down.
// Main loop only; lives as long as the process.
class HelperDelegate : public std::enable_shared_from_this<HelperDelegate> {
public:
    static constexpr const char* kSigtermLine = "[helper] SIGTERM: meter stopped, quitting";
    // Ctrl+C in the terminal that started the helper ends it the same way.
    static constexpr const char* kSigintLine = "[helper] SIGINT: meter stopped, quitting";

    struct Hooks {
        // Registers the UI kit's fonts on the model's loop; unset when there is no panel or the
        // panel's own thread registers them.
        std::function<void()> registerFonts;
        // Makes the status item for the started model, on the model's loop; the result keeps
        // it in place (the item itself may live on the panel's loop). Unset when there is no
        // display.
        std::function<std::shared_ptr<void>(const std::shared_ptr<HelperModel>&)> makeStatusItem;
        // Sets up SIGTERM so that `handler` runs as a main-loop job; the result keeps it in
        // place. Unset: the real signal through a self-pipe.
        std::function<std::shared_ptr<void>(Job handler)> installSigterm;
        // The same for SIGINT. Unset: the real signal through a self-pipe.
        std::function<std::shared_ptr<void>(Job handler)> installSigint;
        // Ends the process. Unset: exitProcess.
        std::function<void(int status)> exit;
        // Opens the helper's door for its own user's local commands (pairing approval, a second
        // start asking for the panel), given whether a status item exists; the result keeps it
        // open. Unset: none.
        std::function<std::shared_ptr<void>(const std::shared_ptr<HelperModel>&, bool hasPanel)> openLocalChannel;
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
    void handleSigint();

    // The SIGTERM work: the meter stop when the delegate still exists, the last line, exit 0.
    static void sigterm(const std::weak_ptr<HelperDelegate>& delegate, const std::function<void(int)>& exit);
    // The same work for another signal, with its own last line.
    static void quitOnSignal(const std::weak_ptr<HelperDelegate>& delegate, const std::function<void(int)>& exit,
                             const char* line);

    const std::shared_ptr<HelperModel> model;
    std::shared_ptr<void> statusItem;
    std::shared_ptr<void> termSource;
    std::shared_ptr<void> intSource;
    std::shared_ptr<void> localChannel;

private:
    HelperDelegate(std::shared_ptr<HelperModel> model, Hooks hooks);

    Hooks hooks_;
};

// Waits a bounded time for what must reach the disk (settings being written, then the log's
// last lines), then ends the process at once with `status`: no static destructors, so no
// global queue thread is ever destroyed.
[[noreturn]] void exitProcess(int status);

// The desktop session's display went away under the helper (`what`: the toolkit's or the
// library's words). Logs it, waits for what exitProcess waits for, and starts the helper again
// in this process, with the same arguments and process id: it then runs as at any start,
// headless while no display answers. Phones reconnect. Ends the process with status 1 when the
// executable cannot be started again. Any thread; a second caller waits for the first.
[[noreturn]] void displayWentAway(std::string_view what);

// Work that exitProcess waits for, at most `timeout` each: true when it finished in time.
// Any thread; the helper registers its settings writer here.
void addExitFlush(std::function<bool(Duration timeout)> flush);

}  // namespace brevanto
