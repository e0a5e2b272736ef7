/*
 * Carries the helper process from launch to its end, either by a quit or by running its own
 * executable again. The delegate starts the model, then the status item and local channel where
 * hooks supply them, then the SIGTERM and SIGINT handlers. Both signals take one path: stop the
 * meter, log a last line, call the exit hook. The default hook and the restart after a lost
 * display both run the registered exit flushes first, because neither `_Exit` nor a successful
 * `execv` runs destructors.
 */
#include "core/app/HelperDelegate.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "core/app/TermSignal.h"
#include "link/LogSafe.h"

namespace brevanto {

namespace {

// Allocated once and not deleted, so the lock and the list it guards stay usable however late in
// the process's life a flush is registered or run.
std::mutex& flushLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<std::function<bool(Duration)>>& flushes() {
    static auto* list = new std::vector<std::function<bool(Duration)>>;
    return *list;
}

void waitForFlushes() {
    std::vector<std::function<bool(Duration)>> pending;
    {
        // The list is copied so that the flushes run without the lock; one that called
        // addExitFlush would otherwise deadlock.
        std::lock_guard guard(flushLock());
        pending = flushes();
    }
    // A setting changed just before the end must not be lost; a stuck disk must not keep the
    // process alive either.
    for (const auto& flush : pending) flush(milliseconds(1000));
    // Comes last so that lines logged by the flushes are written too.
    flushLog(milliseconds(500));
}

// Nothing of this run may reach the next one: its listeners' ports, its connections, the
// single-instance lock. Standard input, output and error stay.
void closeOnExec() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which do not parse as numbers, and the descriptor of this listing,
        // which closedir ends.
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        // Marks the descriptors instead of closing them: they keep working until execv succeeds,
        // so a failed restart can still be logged.
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

// The arguments the process was started with, from the kernel's copy (the toolkit edits argv).
std::vector<std::string> startArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    // Each argument ends with a NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b",
    // the loop ending when `at` reaches the size, 5.
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\0', at);
        arguments.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return arguments;
}

}  // namespace

void displayWentAway(std::string_view what) {
    static std::atomic<bool> restarting{false};
    if (restarting.exchange(true)) {
        for (;;) ::pause();  // the first caller replaces the process
    }
    log("[helper] the display went away (" + logSafe(what) + "); starting again, without the status item while no "
        "display answers");
    waitForFlushes();
    closeOnExec();
    std::vector<std::string> arguments = startArguments();
    std::vector<char*> argv;
    // These pointers refer into `arguments`, which must stay unchanged until execv.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The new run starts with the signals every process starts with.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (!arguments.empty()) ::execv("/proc/self/exe", argv.data());
    // Reached after execv only if it failed; errno is saved before logging can overwrite it.
    const int error = errno;
    log(std::string("[helper] cannot start again: ") + std::strerror(error));
    flushLog(milliseconds(500));
    std::_Exit(1);
}

void addExitFlush(std::function<bool(Duration timeout)> flush) {
    std::lock_guard guard(flushLock());
    flushes().push_back(std::move(flush));
}

void exitProcess(int status) {
    // The last line (the SIGTERM one) should reach the file.
    waitForFlushes();
    std::_Exit(status);
}

std::shared_ptr<HelperDelegate> HelperDelegate::create(const std::function<std::shared_ptr<HelperModel>()>& makeModel,
                                                       Hooks hooks) {
    return std::shared_ptr<HelperDelegate>(new HelperDelegate(makeModel(), std::move(hooks)));
}

HelperDelegate::HelperDelegate(std::shared_ptr<HelperModel> model, Hooks hooks)
    : model(std::move(model)), hooks_(std::move(hooks)) {
    // `this->` matters: the parameter of the same name has been moved from and is empty here.
    if (!this->model) throw std::invalid_argument("HelperDelegate: no model");
    if (!hooks_.exit) hooks_.exit = [](int status) { exitProcess(status); };
}

void HelperDelegate::applicationDidFinishLaunching() {
    if (!model->mainLoop()->isMainThread()) std::abort();  // a programming error

    if (hooks_.registerFonts) hooks_.registerFonts();
    model->start();
    if (hooks_.makeStatusItem) statusItem = hooks_.makeStatusItem(model);
    // Must follow the status item, whose presence tells the channel whether there is a panel to
    // open.
    if (hooks_.openLocalChannel) localChannel = hooks_.openLocalChannel(model, statusItem != nullptr);

    std::weak_ptr<HelperDelegate> weak = weak_from_this();
    // The handler holds the delegate weakly but its own copy of the exit hook, so a signal still
    // ends the process once the delegate is gone.
    Job handler = [weak, exit = hooks_.exit] { sigterm(weak, exit); };
    if (hooks_.installSigterm) {
        termSource = hooks_.installSigterm(std::move(handler));
    } else {
        termSource = TermSignal::install(SIGTERM, model->mainLoop(), std::move(handler));
    }
    // Ctrl+C: the same orderly end, not the abrupt default.
    Job interrupt = [weak, exit = hooks_.exit] { quitOnSignal(weak, exit, kSigintLine); };
    if (hooks_.installSigint) {
        intSource = hooks_.installSigint(std::move(interrupt));
    } else {
        intSource = TermSignal::install(SIGINT, model->mainLoop(), std::move(interrupt));
    }
}

void HelperDelegate::applicationWillTerminate() {
    if (!model->mainLoop()->isMainThread()) std::abort();
    model->stopMeter();
}

void HelperDelegate::handleSigterm() { sigterm(weak_from_this(), hooks_.exit); }

void HelperDelegate::handleSigint() { quitOnSignal(weak_from_this(), hooks_.exit, kSigintLine); }

void HelperDelegate::sigterm(const std::weak_ptr<HelperDelegate>& delegate, const std::function<void(int)>& exit) {
    quitOnSignal(delegate, exit, kSigtermLine);
}

void HelperDelegate::quitOnSignal(const std::weak_ptr<HelperDelegate>& delegate, const std::function<void(int)>& exit,
                                  const char* line) {
    if (auto self = delegate.lock()) self->model->stopMeter();
    logLast(line);
    exit(0);
}

}  // namespace brevanto
