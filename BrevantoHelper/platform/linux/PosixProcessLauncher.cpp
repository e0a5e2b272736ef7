/*
 * Starts programs and follows each to its end on a detached thread. launch() makes the pipes,
 * spawns the program and hands the read ends to watch(), which collects the output, reaps the
 * child and then publishes the result. PosixChild is the caller's side of the same ChildState:
 * wait() and waitFor() sleep until `done`, while terminate() works only until `reaped`, which
 * comes earlier. Both sides share ownership of the state, so the caller may drop the child while
 * its watcher is still running.
 */
#include "platform/linux/PosixProcessLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/linux/Spawn.h"

namespace brevanto {

namespace {

constexpr auto kDrainAfterExit = std::chrono::milliseconds(100);
// Without a pidfd (an old kernel, or no descriptor left), the end is polled for.
constexpr int kExitPollMillis = 20;

struct ChildState {
    std::mutex mutex;
    std::condition_variable finished;
    // Set before the watcher starts and not changed afterwards, so it is read without the lock.
    int pid = -1;
    int pidfd = -1;      // closed once reaped, under `mutex`
    bool reaped = false;  // the pid is no longer ours from here on
    bool done = false;    // reaped and the captured streams are in
    ExitStatus status;
    // The limit in bytes for each stream, not for the two together.
    std::size_t keep = 0;
    std::string output;
    std::string error;
};

// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage under C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

// A child ended by SIGTERM gives {15, true}, one that exits with 3 gives {3, false}.
ExitStatus statusOf(int raw) {
    if (WIFSIGNALED(raw)) return {WTERMSIG(raw), true};
    return {WEXITSTATUS(raw), false};
}

// Reaps the child once it has ended. The pid is marked as no longer ours under the lock before
// it is freed, so terminate() can never signal a reused pid.
bool reapIfEnded(ChildState& state, bool block) {
    // Zeroed because waitid() with WNOHANG also succeeds when the child is still running. si_pid
    // then stays 0, and the comparison below reports that nothing has ended.
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its pid stays taken until the lock is held and
    // waitpid() frees it.
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int result = 0;
    while ((result = waitid(P_PID, static_cast<id_t>(state.pid), &info, flags)) < 0 && errno == EINTR) {
    }
    // ECHILD: someone else reaped it; it has ended all the same, with a status nobody knows.
    const bool lost = result < 0 && errno == ECHILD;
    if (!lost && info.si_pid != state.pid) return false;
    std::lock_guard lock(state.mutex);
    if (lost) {
        state.status = {-1, false};
    } else {
        int raw = 0;
        while (waitpid(state.pid, &raw, 0) < 0 && errno == EINTR) {
        }
        state.status = statusOf(raw);
    }
    state.reaped = true;
    // Closed under the lock, so terminate() can't use a descriptor number that has since been
    // given to something else.
    if (state.pidfd >= 0) {
        ::close(state.pidfd);
        state.pidfd = -1;
    }
    return true;
}

// Keeps the beginning and drops the rest: with a limit of 10 and 8 bytes held, a chunk of 5 adds
// 2. The watcher goes on reading past the limit, so the child does not block on a full pipe.
void append(std::string& into, const char* data, std::size_t size, std::size_t keep) {
    if (into.size() >= keep) return;
    into.append(data, std::min(size, keep - into.size()));
}

// Owns both read ends and closes them; -1 stands for a stream that is not captured. The pidfd
// belongs to the state and is closed by reapIfEnded(), after which it is no longer polled.
void watch(const std::shared_ptr<ChildState>& state, int pidfd, int outFd, int errFd) {
    std::array<int, 2> pipes{outFd, errFd};
    std::string collected[2];
    bool ended = false;
    std::chrono::steady_clock::time_point endedAt;
    std::array<char, 16384> buffer{};

    for (;;) {
        const bool pipesOpen = pipes[0] >= 0 || pipes[1] >= 0;
        if (ended && !pipesOpen) break;

        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        // The poll array is packed without gaps, so each descriptor's place is remembered; -1
        // means it is not polled in this round.
        int pidSlot = -1;
        if (!ended && pidfd >= 0) {
            fds[count] = {pidfd, POLLIN, 0};
            pidSlot = static_cast<int>(count++);
        }
        int pipeSlot[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            if (pipes[i] < 0) continue;
            fds[count] = {pipes[i], POLLIN, 0};
            pipeSlot[i] = static_cast<int>(count++);
        }

        int timeout = -1;
        if (ended) {
            const auto left = kDrainAfterExit - (std::chrono::steady_clock::now() - endedAt);
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            // Rounded up, so the last 0.4 ms become 1 ms. Rounded down they would be 0, and the
            // loop would spin until the time is over.
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        } else if (pidfd < 0) {
            timeout = kExitPollMillis;
        }

        const int ready = ::poll(fds.data(), count, timeout);
        if (ready < 0 && errno != EINTR) break;

        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not only POLLIN: a closed pipe may report just a hang-up,
            // and read() then returns 0, which closes this end.
            if (pipeSlot[i] < 0 || fds[pipeSlot[i]].revents == 0) continue;
            const ssize_t got = ::read(pipes[i], buffer.data(), buffer.size());
            if (got > 0) {
                append(collected[i], buffer.data(), static_cast<std::size_t>(got), state->keep);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(pipes[i]);
                pipes[i] = -1;
            }
        }

        if (!ended) {
            const bool signalled = pidSlot >= 0 && fds[pidSlot].revents != 0;
            // A signalled pidfd means that the child has ended, so the blocking form returns at
            // once. Without a pidfd this only takes a look, and the short poll timeout brings it
            // back here.
            if ((signalled || pidfd < 0) && reapIfEnded(*state, signalled)) {
                ended = true;
                endedAt = std::chrono::steady_clock::now();
            }
        }
    }

    // Still open if the drain time ran out while another process held the write end.
    for (int fd : pipes) {
        if (fd >= 0) ::close(fd);
    }
    {
        // The texts and `done` change under one lock, so whoever returns from wait() finds the
        // output complete.
        std::lock_guard lock(state->mutex);
        state->output = std::move(collected[0]);
        state->error = std::move(collected[1]);
        state->done = true;
    }
    state->finished.notify_all();
}

class PosixChild final : public ChildProcess {
public:
    explicit PosixChild(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

    int pid() const override { return state_->pid; }

    ExitStatus wait() override {
        std::unique_lock lock(state_->mutex);
        // The condition also covers a child that finished before the call, whose notification has
        // already gone by.
        state_->finished.wait(lock, [this] { return state_->done; });
        return state_->status;
    }

    std::optional<ExitStatus> waitFor(Duration timeout) override {
        std::unique_lock lock(state_->mutex);
        // None means that the child still runs or its streams are still being drained. The call
        // can be repeated.
        if (!state_->finished.wait_for(lock, timeout, [this] { return state_->done; })) return std::nullopt;
        return state_->status;
    }

    bool terminate() override {
        std::lock_guard lock(state_->mutex);
        // Can be true while wait() is still blocked, since the streams may be drained after the
        // reaping.
        if (state_->reaped) return false;
        if (state_->pidfd >= 0) return signalPidfd(state_->pidfd, SIGTERM) == 0;
        // Not reaped yet, and only the watcher reaps: the pid is still this child's.
        return ::kill(state_->pid, SIGTERM) == 0;
    }

    std::string output() const override {
        std::lock_guard lock(state_->mutex);
        // Empty until the watcher is done; there is no partial output to read.
        return state_->output;
    }

    std::string errorOutput() const override {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }

private:
    std::shared_ptr<ChildState> state_;
};

// Sets both ends to -1, so calling it twice or on a pipe that was not opened does nothing.
void closeBoth(int (&ends)[2]) {
    for (int& fd : ends) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace

ProcessLauncher::Launched PosixProcessLauncher::launch(const std::vector<std::string>& argv,
                                                       const LaunchOptions& options) {
    if (argv.empty() || argv.front().empty()) return {nullptr, std::string("no program to start")};
    const std::string name = toolName(argv.front());

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other programs started meanwhile. A stray copy of a
    // write end would hold back the end of the stream.
    if ((options.captureOutput && ::pipe2(out, O_CLOEXEC) != 0) ||
        (options.captureError && ::pipe2(err, O_CLOEXEC) != 0)) {
        // Read before closing, which may change errno. If the second pipe failed, the first is
        // already open and is closed here too.
        const int code = errno;
        closeBoth(out);
        closeBoth(err);
        return {nullptr, name + ": " + errnoText(code)};
    }

    SpawnStdio stdio;
    stdio.input = SpawnStdio::nullDevice;
    stdio.output = options.captureOutput ? out[1] : SpawnStdio::nullDevice;
    stdio.error = options.captureError ? err[1] : SpawnStdio::nullDevice;
    const Spawned spawned = spawnProcess(argv, stdio);
    // The parent must give up its write ends: while it holds one, the watcher's read would not see
    // the end of the stream.
    for (int* ends : {out, err}) {
        if (ends[1] >= 0) ::close(ends[1]);
        ends[1] = -1;
    }
    if (spawned.error) {
        closeBoth(out);
        closeBoth(err);
        return {nullptr, name + ": " + *spawned.error};
    }

    auto state = std::make_shared<ChildState>();
    state->pid = spawned.pid;
    state->keep = options.keepBytes;
    // The child cannot be reaped before this: only its watcher reaps it.
    state->pidfd = openPidfd(spawned.pid);
    // From here the watcher owns the read ends and shares the state.
    std::thread([state, pidfd = state->pidfd, outFd = out[0], errFd = err[0]] { watch(state, pidfd, outFd, errFd); })
        .detach();
    return {std::make_shared<PosixChild>(state), std::nullopt};
}

}  // namespace brevanto
