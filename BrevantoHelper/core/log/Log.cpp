#include "core/log/Log.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/log/Logger.h"
#include "core/settings/Paths.h"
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

void log(std::string_view message) {
    if (sinkSet.load(std::memory_order_acquire)) {
        LogSink current;
        {
            std::lock_guard guard(sinkLock());
            current = sink();
        }
        // Called outside the lock: a slow sink holds up no other thread.
        if (current) {
            current(message);
            return;
        }
    }
    try {
        helperLog().log(message);
    } catch (...) {
        // No thread for the queue: the line is lost, the caller goes on.
    }
}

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
