/*
 * Remembers per thread which executor is running; each scope restores the previous one, so scopes
 * can nest.
 */
#include "runtime/CurrentExecutor.h"

namespace brevanto {
namespace {
thread_local Executor* tlCurrent = nullptr;
}

Executor* currentExecutor() { return tlCurrent; }

CurrentExecutorScope::CurrentExecutorScope(Executor* executor) : previous_(tlCurrent) { tlCurrent = executor; }
CurrentExecutorScope::~CurrentExecutorScope() { tlCurrent = previous_; }

}  // namespace brevanto
