#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/PortTypes.h"

namespace brevanto {

// Starts helper tools (xdg-open and the like). Always an argument vector, never a shell: the
// first element is the program, looked up in PATH when it has no slash. The child gets default
// signal handling (an ignored SIGPIPE would otherwise stay ignored across exec), an empty signal
// mask, and no descriptors beyond 0 to 2.
struct Spawned {
    int pid = -1;
    ErrorText error;  // strerror text when the tool could not be started
};

// Where a child's standard streams go: one of our descriptors (made the child's 0, 1 or 2),
// /dev/null, or the helper's own stream.
struct SpawnStdio {
    static constexpr int inherit = -1;
    static constexpr int nullDevice = -2;
    int input = inherit;
    int output = inherit;
    int error = inherit;
};

// Starts the tool; the caller reaps it.
Spawned spawnProcess(const std::vector<std::string>& argv, const SpawnStdio& stdio = {});

// Starts the tool and reaps it in the background; the tool's own outcome is not reported.
ErrorText spawnDetached(const std::vector<std::string>& argv);

// How the helper starts a tool; tests put a recorder here.
using Spawner = std::function<ErrorText(const std::vector<std::string>& argv)>;

// The GNU strerror text of an errno value.
std::string errnoText(int code);

}  // namespace brevanto
