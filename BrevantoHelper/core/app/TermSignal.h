#pragma once

#include <memory>
#include <thread>

#include "runtime/Executor.h"

namespace brevanto {

// Turns a signal into an ordinary job on the main loop. The signal handler only writes one
// byte to a close-on-exec pipe (saving errno); a small reader thread posts `handler` for each
// byte, so the work runs between two other main-loop jobs, never inside a signal handler.
// At most one TermSignal per signal at a time.
class TermSignal {
public:
    // Installs the handler for `signal` (SA_RESTART). Throws std::system_error when the pipe,
    // the thread or the disposition cannot be set up.
    static std::shared_ptr<TermSignal> install(int signal, MainLoopPtr loop, Job handler);

    // Restores the disposition found at install and stops the reader thread. The helper
    // never destroys its own instance: the process ends with the signal source in place.
    ~TermSignal();
    TermSignal(const TermSignal&) = delete;
    TermSignal& operator=(const TermSignal&) = delete;

    int signal() const { return signal_; }

private:
    TermSignal(int signal, int readFd, int writeFd);

    int signal_;
    int readFd_;
    int writeFd_;
    std::thread reader_;
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace brevanto
