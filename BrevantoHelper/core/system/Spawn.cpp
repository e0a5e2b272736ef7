#include "core/system/Spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace brevanto {

namespace {

std::string errorText(int code) {
    char buffer[256] = {};
    // The GNU form: returns the text, which may or may not be in `buffer`.
    return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

Spawned spawnProcess(const std::vector<std::string>& argv) {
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
    // The helper's own descriptors are close-on-exec anyway; this also covers any a library
    // opened without the flag.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = -1;
    const int result = posix_spawnp(&pid, args.front(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    if (result != 0) return {-1, errorText(result)};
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
