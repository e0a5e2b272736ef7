#pragma once

#include <memory>
#include <string>

#include "runtime/Executor.h"

namespace brevanto {

// The headless helper's main loop, sharing the network thread with the sockets: a request
// goes from its socket to the model and its reply back out with no thread hop. Its jobs
// are still jobs of their own (isCurrent() holds only inside them), so a completion never
// runs inside the call that started it. Nothing that blocks may run on it.
//
// Jobs posted before run() wait for it, so the loop's owner can finish setting up first.
class NetworkMainLoop final : public MainLoop {
public:
    static std::shared_ptr<NetworkMainLoop> create(std::string label = "main");
    explicit NetworkMainLoop(std::string label = "main");
    ~NetworkMainLoop() override;
    NetworkMainLoop(const NetworkMainLoop&) = delete;
    NetworkMainLoop& operator=(const NetworkMainLoop&) = delete;

    void post(Job job) override;
    TimerID postAfter(Duration delay, Job job) override;
    TimerID every(Duration interval, Job job) override;
    void cancel(TimerID id) override;
    TimePoint now() const override;
    WallTime wallNow() const override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // Lets the jobs run and blocks the calling thread until quit().
    void run();
    // Ends run(); no job runs after the one running now, and jobs not yet run are dropped.
    // Callable from any thread, also from a job of the loop.
    void quit();

private:
    struct Impl;
    std::string label_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
