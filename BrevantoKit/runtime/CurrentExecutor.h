#pragma once

namespace brevanto {

class Executor;

// The executor whose job runs on this thread right now, if any.
Executor* currentExecutor();

// Marks `executor` as running on this thread for its lifetime.
class CurrentExecutorScope {
public:
    explicit CurrentExecutorScope(Executor* executor);
    ~CurrentExecutorScope();
    CurrentExecutorScope(const CurrentExecutorScope&) = delete;
    CurrentExecutorScope& operator=(const CurrentExecutorScope&) = delete;

private:
    Executor* previous_;
};

}  // namespace brevanto
