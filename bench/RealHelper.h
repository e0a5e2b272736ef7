// The real `brevanto-helper` executable as a child process of a benchmark: headless (no
// DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM), or with its panel on the X display that
// BREVANTO_BENCH_DISPLAY names (a private Xvfb: the Secret Service wrapper drops DISPLAY), in the HOME, XDG folders and session bus of
// the private Secret Service that tests/keyring/with-secret-service.sh sets up, and with a
// system bus address that leads nowhere, so nothing is advertised on the machine's network
// and logind is never asked. Its output goes to a file; it is ended by its PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"

extern char** environ;

namespace brevanto::bench {

// BREVANTO_HELPER_EXE, else <build>/BrevantoHelper/brevanto-helper beside this benchmark's
// folder.
inline std::filesystem::path helperExecutable() {
    if (const char* path = std::getenv("BREVANTO_HELPER_EXE")) return path;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "BrevantoHelper" /
           "brevanto-helper";
}

// Why the real helper cannot be measured here, or nothing when it can.
inline std::optional<std::string> realHelperMissing() {
    if (std::getenv("BREVANTO_KEYRING_ROOT") == nullptr) {
        return std::string("not under tests/keyring/with-secret-service.sh (the helper must not see the user's home)");
    }
    if (!std::filesystem::exists(helperExecutable())) return "no executable at " + helperExecutable().string();
    return std::nullopt;
}

// The X display the helper's panel goes to; none: headless.
inline std::optional<std::string> benchDisplay() {
    const char* value = std::getenv("BREVANTO_BENCH_DISPLAY");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}
inline bool withDisplay() { return benchDisplay().has_value(); }

// The helper's environment: this one's, with the bench display (if any) and no system bus. Made
// before fork, so that the child has only to pass envp() on.
class HelperVariables {
public:
    HelperVariables() {
        for (char** at = environ; *at != nullptr; ++at) {
            const std::string_view entry(*at);
            bool dropped = false;
            for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "DBUS_SYSTEM_BUS_ADDRESS="}) {
                if (entry.rfind(name, 0) == 0) dropped = true;
            }
            if (!dropped) variables_.emplace_back(entry);
        }
        if (const auto display = benchDisplay()) variables_.push_back("DISPLAY=" + *display);
        variables_.emplace_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/brevanto-bench-no-system-bus");
        for (auto& variable : variables_) envp_.push_back(variable.data());
        envp_.push_back(nullptr);
    }
    HelperVariables(const HelperVariables&) = delete;
    HelperVariables& operator=(const HelperVariables&) = delete;
    char** envp() { return envp_.data(); }

private:
    std::vector<std::string> variables_;
    std::vector<char*> envp_;
};

class HelperProcess {
public:
    HelperProcess(const std::filesystem::path& executable, const std::filesystem::path& output) {
        // Everything the child needs is made before fork: only async-signal-safe calls after it.
        HelperVariables variables;
        std::string exe = executable.string();
        const std::string out = output.string();
        char* argv[] = {exe.data(), nullptr};

        started_ = Clock::now();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Ends with the benchmark, also when the benchmark dies without its destructors.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) dup2(fd, 1), dup2(fd, 2), close(fd);
            const int none = ::open("/dev/null", O_RDONLY);
            if (none >= 0) dup2(none, 0), close(none);
            execve(argv[0], argv, variables.envp());
            _exit(127);
        }
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    bool running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    Clock::time_point started_;
};

// Opens the running helper's panel the way the desktop does: the executable started a second
// time, with the display, asks the running one and ends. Its output goes to `output`; true when
// it ended saying the panel is open.
inline bool openPanelOfRunningHelper(const std::filesystem::path& executable, const std::filesystem::path& output) {
    HelperVariables variables;
    std::string exe = executable.string();
    const std::string out = output.string();
    char* argv[] = {exe.data(), nullptr};
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2), close(fd);
        execve(argv[0], argv, variables.envp());
        _exit(127);
    }
    // It waits at most 5 s for the answer itself.
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::uintmax_t fileSize(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

inline constexpr std::string_view kReadyLine = "[server] control listener ready on port ";

// The port of the first "[server] control listener ready on port N" line at or after byte
// `from` of `text`, and where that line starts.
inline std::optional<std::pair<std::uint16_t, std::size_t>> readyLine(const std::string& text, std::size_t from = 0) {
    const auto at = text.find(kReadyLine, from);
    if (at == std::string::npos) return std::nullopt;
    const auto digits = at + kReadyLine.size();
    const auto end = text.find('\n', digits);
    if (end == std::string::npos || end == digits) return std::nullopt;  // the line is not whole yet
    for (auto i = digits; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    return std::pair{static_cast<std::uint16_t>(std::stoi(text.substr(digits, end - digits))), at};
}

// The port of the last such line in the whole file.
inline std::optional<std::uint16_t> controlPortFromLog(const std::filesystem::path& logFile) {
    std::ifstream in(logFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<std::uint16_t> port;
    for (auto found = readyLine(text); found; found = readyLine(text, found->second + 1)) port = found->first;
    return port;
}

// Waits (polling the log every half millisecond) until the helper logs its control
// listener after byte `offset` of the log; the port and the time from the spawn, or
// nothing when the helper ended or `limit` passed.
struct Ready {
    std::uint16_t port = 0;
    double millis = 0;
};
inline std::optional<Ready> waitUntilReady(const HelperProcess& helper, const std::filesystem::path& logFile,
                                           std::uintmax_t offset, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string text;
    while (Clock::now() < deadline) {
        std::ifstream in(logFile, std::ios::binary);
        if (in) {
            in.seekg(static_cast<std::streamoff>(offset));
            text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (const auto found = readyLine(text)) {
                return Ready{found->first, std::chrono::duration<double, std::milli>(Clock::now() - helper.started()).count()};
            }
        }
        if (!helper.running()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::nullopt;
}

// The last lines of a file, for error messages.
inline std::string tail(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 1500 ? all.substr(all.size() - 1500) : all;
}

// Milliseconds to spawn /bin/true and reap it: the cost of any process start here.
inline double spawnTrueMillis() {
    char exe[] = "/bin/true";
    char* argv[] = {exe, nullptr};
    const auto begin = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execve(exe, argv, environ);
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

}  // namespace brevanto::bench
