#pragma once

// The one thread that runs all socket and TLS work of the process (thread name
// "brevanto.net"). Started on first use and never stopped or destroyed, so it is
// never torn down under a running connection at exit. Connections and listeners hand
// every result on to their own executors; the executors made here (the headless main
// loop, a phone client's channel) run on this thread too, so nothing posted to any of
// them may block.

#include <memory>
#include <string>

#include "runtime/Executor.h"

namespace brevanto {

class NetworkThread {
public:
    static NetworkThread& shared();
    // True on the network thread itself.
    bool isCurrent() const;
    // The network thread as an executor ("brevanto.net"), for connections whose callbacks
    // only hand their work on: no thread hop between the socket and them. Jobs posted to it
    // must never block.
    ExecutorPtr executor();
    // An executor on the network thread with a label of its own, whose isCurrent() holds only
    // inside its own jobs. Jobs must never block. Letting go of it drops its jobs not yet run.
    ExecutorPtr makeExecutor(std::string label);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    NetworkThread();
    std::unique_ptr<Impl> impl_;
    ExecutorPtr executor_;
};

}  // namespace brevanto
