#include "core/log/Log.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/log/Logger.h"
#include "support/Paths.h"
#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

std::mutex& sinkLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

LogSink& sink() {
    static auto* value = new LogSink;
    return *value;
}

std::atomic<Logger*> made{nullptr};
std::atomic<bool> sinkSet{false};

// Held while a line is handed to the file's queue, so no line can slip in behind the last one.
std::mutex& lastLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::atomic<bool> ended{false};  // set under lastLock()

// The test sink, when one is set. Called outside any lock: a slow sink holds up no other thread.
LogSink currentSink() {
    if (!sinkSet.load(std::memory_order_acquire)) return {};
    std::lock_guard guard(sinkLock());
    return sink();
}

// Hands `message` over unless the last line was; `last` makes it the last line.
void write(std::string_view message, bool last) {
    if (auto current = currentSink()) {
        if (last ? !ended.exchange(true) : !ended.load()) current(message);
        return;
    }
    try {
        Logger& logger = helperLog();
        std::lock_guard guard(lastLock());
        if (ended.load()) return;
        logger.log(message);
        if (last) ended.store(true);
    } catch (...) {
        // No thread for the queue: the line is lost, the caller goes on.
    }
}

}  // namespace

Logger& helperLog() {
    // Never destroyed: its queue's thread must not be joined by static destructors at exit.
    static Logger* logger = [] {
        auto* created = new Logger(Paths::current().logFile(), SerialQueue::create("brevanto.helperlog"));
        made.store(created);
        return created;
    }();
    return *logger;
}

void log(std::string_view message) { write(message, false); }

void logLast(std::string_view message) { write(message, true); }

bool flushLog(Duration timeout) {
    Logger* logger = made.load();
    return logger == nullptr || logger->flush(timeout);
}

LogSink setLogSink(LogSink replacement) {
    std::lock_guard guard(sinkLock());
    sinkSet.store(static_cast<bool>(replacement), std::memory_order_release);
    return std::exchange(sink(), std::move(replacement));
}

}  // namespace brevanto
