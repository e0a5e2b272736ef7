/*
 * Finds the panel's shared library, tries it out in a child process and, if that works, loads it
 * and hands the run over to it. runIfUsable drives this: besideExecutable gives the path, probe
 * forks a child that calls load and openDisplay, and the parent reads the child's complaints and
 * exit status. After a probe without a problem, load runs again in this process and the entry's
 * runWithPanel takes over. A failure on the way is logged and the caller goes on without the
 * panel.
 */
#include "core/app/PanelModule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/app/HelperApp.h"
#include "core/log/Log.h"
#include "core/settings/LoginItem.h"
#include "link/LogSafe.h"

namespace brevanto {

namespace fs = std::filesystem;

namespace {

// The probe child's status when the module does not load. Qt ends a child that cannot reach
// its display by abort or with status 1, never with this.
constexpr int kModuleUnloadable = 86;

// The first line with something on it.
std::string firstLine(const std::string& text) {
    // Blank lines are skipped and the line found is not trimmed; text with nothing but blanks
    // gives an empty string.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
        start = end + 1;
    }
    return {};
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take just part of the text, so the rest is sent in further rounds; an
        // interrupted call is repeated and another error ends it quietly.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::optional<fs::path> PanelModule::besideExecutable() {
    const std::string executable = AutostartLoginItem::runningExecutable();
    if (executable.empty()) return std::nullopt;
    return locate(executable);
}

std::optional<fs::path> PanelModule::locate(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    const fs::path beside = folder / kFileName;
    // An executable in /usr/bin gives /usr/lib/brevanto plus the file name. The `..` is resolved
    // in the text alone, without looking at links on disk.
    const fs::path installed = (folder / ".." / "lib" / "brevanto" / kFileName).lexically_normal();
    std::error_code error;
    if (!fs::exists(beside, error) && fs::exists(installed, error)) return installed;
    return beside;
}

PanelModule::Loaded PanelModule::load(const fs::path& path) {
    ::dlerror();
    // dlerror was emptied just before, so what it says below belongs to this call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* said = ::dlerror();
        return {nullptr, said != nullptr ? std::string(said) : path.string() + ": cannot be loaded"};
    }
    void* symbol = ::dlsym(handle, kPanelEntrySymbol);
    if (symbol == nullptr) return {nullptr, path.string() + ": no " + kPanelEntrySymbol};
    using EntryFunction = const PanelEntry* (*)();
    const PanelEntry* entry = reinterpret_cast<EntryFunction>(symbol)();
    // The abi is compared before the function pointers are read, as a module with another layout
    // may not have them at those places.
    if (entry == nullptr || entry->abi != PanelEntry::kAbi || entry->openDisplay == nullptr ||
        entry->runWithPanel == nullptr) {
        return {nullptr, path.string() + ": built for another helper"};
    }
    return {entry, {}};
}

std::optional<PanelModule::Problem> PanelModule::probe(const fs::path& path, int argc, char** argv,
                                                      int timeoutSeconds) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;  // cannot tell: try the real thing
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        // The loader's and Qt's complaints go to the parent; everything else of the child is
        // thrown away.
        ::dup2(pipeFds[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        const Loaded loaded = load(path);
        if (loaded.entry == nullptr) {
            writeAll(STDERR_FILENO, loaded.problem + "\n");
            ::_exit(kModuleUnloadable);
        }
        // Coming back means the display opened, hence status 0. _exit leaves out the exit handlers
        // and stdio buffers the child inherited from the parent.
        loaded.entry->openDisplay(argc, argv);
        ::_exit(0);
    }
    ::close(pipeFds[1]);

    // With the parent's write end closed, read reports the end once the child's is closed too;
    // otherwise the loop would last until the deadline.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    for (;;) {
        // Worked out afresh each round, so output or signals do not start the wait over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd entry{pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child has ended (or closed its side)
        // Past 64 KiB the output is still read but dropped, so the child does not block on a full
        // pipe.
        if (said.size() < 65536) said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    // Killed before waitpid, which would otherwise wait for a child that may never end.
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        return Problem{Problem::Kind::display,
                       "the display did not answer within " + std::to_string(timeoutSeconds) + " s"};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    // A module failure has its own exit status; any other failure, a signal or the timeout
    // included, counts as the display's.
    const bool moduleFailed = WIFEXITED(status) && WEXITSTATUS(status) == kModuleUnloadable;
    std::string reason = firstLine(said);
    if (reason.empty()) {
        reason = WIFSIGNALED(status) ? "Qt ended with signal " + std::to_string(WTERMSIG(status))
                                     : "Qt ended with status " + std::to_string(WEXITSTATUS(status));
    }
    return Problem{moduleFailed ? Problem::Kind::module : Problem::Kind::display, logSafe(reason)};
}

void PanelModule::runIfUsable(int& argc, char** argv) {
    constexpr const char* kHeadless = "; running without the status item";
    const auto path = besideExecutable();
    if (!path) {
        log(std::string("[helper] the panel cannot be loaded: the helper's own path is unknown") + kHeadless);
        return;
    }
    if (auto problem = probe(*path, argc, argv)) {
        if (problem->kind == Problem::Kind::module) {
            log("[helper] the panel cannot be loaded: " + problem->text + kHeadless);
        } else {
            // A display named but out of reach (a stale ssh or tmux session) would end the
            // process inside Qt; the helper runs headless instead.
            log("[helper] no usable display (" + HelperApp::displayNames() + "): " + problem->text + kHeadless);
        }
        return;
    }
    // The probe loaded the module in the child alone, so this process needs a load of its own.
    const Loaded loaded = load(*path);
    if (loaded.entry == nullptr) {
        log("[helper] the panel cannot be loaded: " + logSafe(loaded.problem) + kHeadless);
        return;
    }
    loaded.entry->runWithPanel(argc, argv);
}

}  // namespace brevanto
