#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/PortTypes.h"
#include "runtime/Clock.h"

namespace brevanto {

// How a tool ended: its exit status, or the signal that ended it.
struct ExitStatus {
    int code = 0;
    bool signalled = false;

    bool succeeded() const { return !signalled && code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct LaunchOptions {
    // Standard output and standard error go to /dev/null unless captured. A captured stream is
    // read while the tool runs, so a chatty tool never blocks on a full pipe; the first
    // `keepBytes` are kept, the rest read and dropped. Standard input is always /dev/null.
    bool captureOutput = false;
    bool captureError = false;
    std::size_t keepBytes = 64 * 1024;
};

// One started tool. Any thread.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual int pid() const = 0;
    // Blocks until the tool has ended and its captured output is in.
    virtual ExitStatus wait() = 0;
    // Blocks for at most `timeout` (real time); none while the tool still runs.
    virtual std::optional<ExitStatus> waitFor(Duration timeout) = 0;
    // Asks the tool to end with SIGTERM; false when it has already ended. A tool that has ended
    // is never signalled, even when its pid now belongs to another process.
    virtual bool terminate() = 0;
    // What the tool wrote, at most `keepBytes` of each; complete once it has ended.
    virtual std::string output() const = 0;
    virtual std::string errorOutput() const = 0;
};

// Starts tools: always an argument vector, never a shell. The real form spawns processes under
// the rules of spawnProcess(); the simulated desktop answers its own tools in-process.
class ProcessLauncher {
public:
    struct Launched {
        std::shared_ptr<ChildProcess> process;  // none when the tool could not start
        ErrorText error;                        // then "<name>: <strerror>"
    };

    virtual ~ProcessLauncher() = default;

    // argv[0] is the program: a path, or a name looked up in PATH.
    virtual Launched launch(const std::vector<std::string>& argv, const LaunchOptions& options = {}) = 0;

    // Whether a process with this id exists (a signal-0 probe, "not permitted" counting as
    // existing). Never true for 0 or less: those name process groups, not one process.
    virtual bool processExists(std::int32_t pid);

    // Starts the tool with its output to /dev/null and waits for its end: none when it ended
    // with 0, else "<name>: <strerror>" or "<name> ended with <n>".
    ErrorText run(const std::vector<std::string>& argv);
};

// The name a tool's error texts use: the last path component ("pmset" for "/usr/bin/pmset").
std::string toolName(const std::string& program);
// "<name> ended with <n>", n being the exit status or the signal number.
std::string endedWith(const std::string& program, const ExitStatus& status);

}  // namespace brevanto
