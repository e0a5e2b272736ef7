#include "platform/linux/Spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace brevanto {

std::string errnoText(int code) {
    char buffer[256] = {};
    // The GNU form: returns the text, which may or may not be in `buffer`.
    return strerror_r(code, buffer, sizeof buffer);
}

namespace {

void redirect(posix_spawn_file_actions_t* actions, int target, int source, int openFlags) {
    if (source == SpawnStdio::nullDevice) {
        posix_spawn_file_actions_addopen(actions, target, "/dev/null", openFlags, 0);
    } else if (source >= 0) {
        // dup2 clears close-on-exec on the target, so a pipe end made with O_CLOEXEC still arrives.
        posix_spawn_file_actions_adddup2(actions, source, target);
    }
}

}  // namespace

Spawned spawnProcess(const std::vector<std::string>& argv, const SpawnStdio& stdio) {
    if (argv.empty() || argv.front().empty()) return {-1, std::string("no program to start")};

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    redirect(&actions, STDIN_FILENO, stdio.input, O_RDONLY);
    redirect(&actions, STDOUT_FILENO, stdio.output, O_WRONLY);
    redirect(&actions, STDERR_FILENO, stdio.error, O_WRONLY);
    // The helper's own descriptors are close-on-exec anyway; this also covers any a library
    // opened without the flag.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = -1;
    const int result = posix_spawnp(&pid, args.front(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    if (result != 0) return {-1, errnoText(result)};
    return {pid, std::nullopt};
}

ErrorText spawnDetached(const std::vector<std::string>& argv) {
    Spawned spawned = spawnProcess(argv);
    if (spawned.error) return spawned.error;
    // xdg-open may run for as long as the opener does; a thread of its own keeps the pool free.
    std::thread([pid = spawned.pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

}  // namespace brevanto
