#pragma once

#include <functional>
#include <string_view>

#include "runtime/Clock.h"

namespace brevanto {

class Logger;

// The helper's log: one line in $XDG_STATE_HOME/Brevanto/helper.log, written on the queue
// "brevanto.helperlog". Callable from any thread; never blocks on the file and never fails.
void log(std::string_view message);

// For the way out: logs `message` as the process's last line; every later log() is dropped,
// so nothing another thread says while the process ends comes after it.
void logLast(std::string_view message);

// The process's logger, made on first use.
Logger& helperLog();

// For the exit path: waits at most `timeout` for the lines logged so far to reach the file.
// True when nothing is left (also when nothing was ever logged).
bool flushLog(Duration timeout);

// Sends every later log() message to `sink` instead of the file (nullptr: back to the file);
// returns the previous sink. For tests that read what the code under test logs.
using LogSink = std::function<void(std::string_view message)>;
LogSink setLogSink(LogSink sink);

}  // namespace brevanto
