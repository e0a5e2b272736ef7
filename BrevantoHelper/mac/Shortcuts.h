#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/PortTypes.h"
#include "platform/PlatformBundle.h"
#include "wire/MacControl.h"

namespace brevanto::mac {

// The one-shot outcome of one shortcut run: true when the tool ended, false when the wait for
// it ran out. The first outcome wins; the waiter hears it exactly once, outside the lock.
class Ending {
public:
    void finish(bool ended);
    // Calls `waiter` with the outcome: at once when there is one, else when it comes.
    void wait(std::function<void(bool)> waiter);

private:
    std::mutex lock_;
    std::optional<bool> result_;
    std::function<void(bool)> waiting_;
};

// Lists and runs the user's shortcuts through the shortcuts tool, started by the platform's
// launcher. Where the tool does not exist, the list is empty and every run is of an unknown
// shortcut.
class Shortcuts : public std::enable_shared_from_this<Shortcuts> {
public:
    struct Options {
        std::string tool = "/usr/bin/shortcuts";
        // How long a run is waited for before it is answered as started.
        Duration answerWithin = seconds(6);
        // How much longer a run that outlived the wait may go on before it is ended.
        Duration endAfter = seconds(54);
    };

    static std::shared_ptr<Shortcuts> make(PlatformPtr platform, Options options);
    static std::shared_ptr<Shortcuts> make(PlatformPtr platform) { return make(std::move(platform), Options{}); }
    Shortcuts(PlatformPtr platform, Options options);

    // The shortcuts in the tool's listing. Blocks while the tool runs: off the main loop.
    std::vector<MacShortcut> listShortcuts() const;
    // Runs the shortcut; `done` follows on the main loop with none when it ended well or is
    // still running after `answerWithin`, else the failure.
    void run(const std::string& shortcutID, ErrorCompletion done);

    // The listing's lines that name a shortcut: "<name> (<36 hex digits and hyphens>)".
    static std::vector<MacShortcut> parseListing(std::string_view output);

private:
    void runListed(const std::string& shortcutID, const std::vector<MacShortcut>& listed, ErrorCompletion done);

    PlatformPtr platform_;
    Options options_;
};

}  // namespace brevanto::mac
