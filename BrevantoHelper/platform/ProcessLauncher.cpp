/*
 * Runs a tool to its end over the virtual launch() and turns a failure into one short error text.
 */
#include "platform/ProcessLauncher.h"

#include <signal.h>

#include <cerrno>

namespace brevanto {

std::string toolName(const std::string& program) {
    const auto slash = program.find_last_of('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

std::string endedWith(const std::string& program, const ExitStatus& status) {
    return toolName(program) + " ended with " + std::to_string(status.code);
}

bool ProcessLauncher::processExists(std::int32_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    // EPERM means the process is there but may not be signalled from here; other errors, such as
    // ESRCH, count as absent.
    return errno == EPERM;
}

ErrorText ProcessLauncher::run(const std::vector<std::string>& argv) {
    Launched launched = launch(argv);
    // With neither process nor error set, returning the error as is would read as success.
    if (!launched.process) return launched.error ? launched.error : ErrorText("no program to start");
    const ExitStatus status = launched.process->wait();
    if (status.succeeded()) return std::nullopt;
    return endedWith(argv.front(), status);
}

}  // namespace brevanto
