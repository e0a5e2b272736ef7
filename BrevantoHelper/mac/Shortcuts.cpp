/*
 * Lists the user's shortcuts with the command-line tool and runs one by its id. run() takes a
 * fresh listing on a pool thread, then runListed() checks the id on the main loop and starts the
 * tool. From there a waiting thread and a main-loop timer race to finish one shared Ending, and
 * the first of them decides the answer. The answer is always given on the main loop: an error
 * text, or none when the run succeeded or is still going at the time limit.
 */
#include "mac/Shortcuts.h"

#include <algorithm>
#include <thread>

#include "link/LogSafe.h"
#include "platform/ProcessLauncher.h"
#include "platform/TrimmedText.h"

namespace brevanto::mac {

namespace {

bool isIDCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '-';
}

// Characters that end a line for the listing's pattern, which a name cannot hold.
bool holdsLineBreak(std::string_view text) {
    // A newline is not listed because parseListing() has already split the text on it.
    static constexpr std::string_view breaks[] = {"\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    for (auto mark : breaks) {
        if (text.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

// "<name> (<id>)" with an id of 36 hexadecimal digits and hyphens at the very end; the name
// takes everything before, so it may hold parentheses itself. A line may end in one "\r".
std::optional<MacShortcut> listedShortcut(std::string_view line) {
    constexpr std::size_t idLength = 36;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The 3 covers " (" and ")". With the name "Tea" the line has 42 characters: the id starts at
    // 42 - 1 - 36 = 5, and the head is the five characters "Tea (".
    if (line.size() < idLength + 3 || line.back() != ')') return std::nullopt;
    const std::string_view id = line.substr(line.size() - 1 - idLength, idLength);
    const std::string_view head = line.substr(0, line.size() - 1 - idLength);
    if (!head.ends_with(" (") || !std::all_of(id.begin(), id.end(), isIDCharacter)) return std::nullopt;
    const std::string_view rawName = head.substr(0, head.size() - 2);
    if (holdsLineBreak(rawName)) return std::nullopt;
    const std::string_view name = trimmed(rawName, " \t");
    if (name.empty()) return std::nullopt;
    // Copies are needed, as the views point into text that is local to parseListing().
    return MacShortcut{std::string(id), std::string(name)};
}

}  // namespace

// The first call settles the result and later ones are ignored, so a process that ends after the
// timer fired changes nothing. The waiter runs outside the lock, so it may use this object again
// without a deadlock.
void Ending::finish(bool ended) {
    std::function<void(bool)> waiter;
    {
        std::lock_guard held(lock_);
        if (result_) return;
        result_ = ended;
        waiter = std::move(waiting_);
        waiting_ = nullptr;
    }
    if (waiter) waiter(ended);
}

void Ending::wait(std::function<void(bool)> waiter) {
    bool outcome = false;
    {
        std::lock_guard held(lock_);
        if (!result_) {
            // There is room for one waiter; a second wait() before the end would replace the
            // first. If the result is already known, the waiter runs at once on the caller's
            // thread.
            waiting_ = std::move(waiter);
            return;
        }
        outcome = *result_;
    }
    waiter(outcome);
}

std::shared_ptr<Shortcuts> Shortcuts::make(PlatformPtr platform, Options options) {
    return std::make_shared<Shortcuts>(std::move(platform), std::move(options));
}

Shortcuts::Shortcuts(PlatformPtr platform, Options options)
    : platform_(std::move(platform)), options_(std::move(options)) {}

std::vector<MacShortcut> Shortcuts::parseListing(std::string_view output) {
    std::vector<MacShortcut> shortcuts;
    const std::string text = decodeUtf8Lossy(output);
    std::size_t start = 0;
    while (start < text.size()) {
        // The last line may lack a newline. The min turns npos into the text's size; otherwise end
        // + 1 would wrap to 0 and the loop would start over.
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (auto shortcut = listedShortcut(line)) shortcuts.push_back(std::move(*shortcut));
    }
    return shortcuts;
}

// Blocks until the tool ends, hence the pool thread in run(). A missing launcher or a failed start
// gives an empty list, and the exit status is not looked at.
std::vector<MacShortcut> Shortcuts::listShortcuts() const {
    if (!platform_->launcher) return {};
    LaunchOptions capture;
    capture.captureOutput = true;
    capture.keepBytes = 4 * 1024 * 1024;
    auto launched = platform_->launcher->launch({options_.tool, "list", "--show-identifiers"}, capture);
    if (!launched.process) return {};
    (void)launched.process->wait();
    return parseListing(launched.process->output());
}

void Shortcuts::run(const std::string& shortcutID, ErrorCompletion done) {
    auto self = shared_from_this();
    platform_->runtime.pool->run(
        platform_->runtime.mainLoop, [self] { return self->listShortcuts(); },
        [self, shortcutID, done = std::move(done)](std::vector<MacShortcut> listed) mutable {
            self->runListed(shortcutID, listed, std::move(done));
        });
}

void Shortcuts::runListed(const std::string& shortcutID, const std::vector<MacShortcut>& listed,
                          ErrorCompletion done) {
    // Only an id from the listing reaches the command line. A missing launcher gives an empty
    // listing and so stops here too, which is why the launcher is used below without a check.
    const bool known = std::any_of(listed.begin(), listed.end(),
                                   [&](const MacShortcut& shortcut) { return shortcut.id == shortcutID; });
    if (!known) {
        done(std::string("shortcuts: unknown shortcut"));
        return;
    }

    // The tool's standard error is drained while it runs, so a chatty shortcut never stalls
    // on a full pipe.
    LaunchOptions capture;
    capture.captureError = true;
    auto launched = platform_->launcher->launch({options_.tool, "run", shortcutID}, capture);
    if (!launched.process) {
        std::string description = launched.error.value_or("cannot start");
        const std::string prefix = toolName(options_.tool) + ": ";
        // Drops the tool's name if the launcher put it first, since the answer gets its own
        // "shortcuts: " prefix.
        if (description.starts_with(prefix)) description.erase(0, prefix.size());
        done("shortcuts: " + description);
        return;
    }

    const MainLoopPtr loop = platform_->runtime.mainLoop;
    auto process = launched.process;
    auto ending = std::make_shared<Ending>();
    // The tool's end is waited for on a thread of its own: a run may take a minute, longer than
    // any pool thread should be held.
    std::thread([process, ending] {
        (void)process->wait();
        ending->finish(true);
    }).detach();
    const TimerID timer = loop->postAfter(options_.answerWithin, [ending] { ending->finish(false); });

    const Duration endAfter = options_.endAfter;
    // The waiter may be called from the waiting thread or from the timer, so it only posts the
    // rest to the main loop.
    ending->wait([loop, timer, process, shortcutID, endAfter, done = std::move(done)](bool ended) mutable {
        loop->post([loop, timer, process, shortcutID, endAfter, ended, done = std::move(done)] {
            loop->cancel(timer);
            if (!ended) {
                // Still running: the phone hears it started; it is ended if it outlives this.
                loop->postAfter(endAfter, [process] { (void)process->terminate(); });
                // This is the request's only answer; how the run ends later is not reported.
                done(std::nullopt);
                return;
            }
            // Does not hold up the main loop: the result is true only after the other thread's
            // wait() has returned.
            const ExitStatus status = process->wait();
            if (status.succeeded()) {
                done(std::nullopt);
                return;
            }
            std::string text = "shortcut " + shortcutID + " ended with " + std::to_string(status.code);
            const std::string said(trimmed(decodeUtf8Lossy(process->errorOutput()), " \t\r\n\v\f"));
            if (!said.empty()) text += ": " + said;
            done(text);
        });
    });
}

}  // namespace brevanto::mac
