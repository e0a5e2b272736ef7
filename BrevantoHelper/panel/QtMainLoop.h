#pragma once

#include <memory>
#include <string>

#include "runtime/Executor.h"
#include "runtime/PostBatch.h"

namespace brevanto {

// The main loop of the helper with a panel: jobs and timers run on Qt's GUI thread, between
// the toolkit's own events, each inside a CurrentExecutorScope. Made on the GUI thread after
// the application object; every method may be called from any thread. Jobs posted under a
// PostBatch (a network read that delivered several requests) wake the GUI thread once.
class QtMainLoop final : public MainLoop, public BatchingExecutor, public std::enable_shared_from_this<QtMainLoop> {
public:
    static std::shared_ptr<QtMainLoop> create(std::string label = "main");
    explicit QtMainLoop(std::string label = "main");
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(Job job) override;
    void postBatch(std::vector<Job> jobs) override;
    TimerID postAfter(Duration delay, Job job) override;
    TimerID every(Duration interval, Job job) override;
    void cancel(TimerID id) override;
    TimePoint now() const override;
    WallTime wallNow() const override;
    // True on the GUI thread: toolkit event handlers are on the main actor too.
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // Runs `job` at once as a main-loop job; for toolkit callbacks on the GUI thread.
    void runHere(const Job& job);

private:
    struct Impl;
    std::string label_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
