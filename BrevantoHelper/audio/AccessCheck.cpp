/*
 * Asks for a player's automation permission on the background pool while the caller waits up to a
 * deadline. The running_ set, under lock_, admits one query per player at a time. The answer
 * travels through a shared Result, and the semaphore tells the waiting caller that it is there.
 */
#include "audio/AccessCheck.h"

#include <charconv>

#include "audio/PlayerScripts.h"
#include "core/log/Log.h"

namespace brevanto::audio {

namespace {

// Shortest form with at least one decimal ("1.0"), whatever the locale.
std::string secondsText(Duration timeout) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, toSeconds(timeout));
    std::string text(buffer, written.ptr);
    // A whole number comes out of to_chars without a point: 2 seconds give "2", which becomes
    // "2.0".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::optional<PlayerAccess> AccessCheck::check(Player player, PlayerAccess fallback, Duration timeout) {
    {
        std::lock_guard<std::mutex> held(lock_);
        if (!running_.insert(player).second) return fallback;
    }
    auto result = std::make_shared<Result>();
    const Runtime& runtime = platform_->runtime;
    SemaphorePtr done = runtime.sleeper->makeSemaphore();
    const TimePoint deadline = runtime.sleeper->now() + timeout;

    // The query owns what it writes into, so a caller that gave up leaves nothing dangling.
    std::shared_ptr<AccessCheck> self = shared_from_this();
    PlatformPtr platform = platform_;
    runtime.pool->submit([self, platform, player, result, done] {
        result->value = automationPermission(*platform, player, false);
        {
            std::lock_guard<std::mutex> held(self->lock_);
            self->running_.erase(player);
        }
        // Signalled last: the value is written and the player free again before the caller wakes,
        // so its next check can start a new query.
        done->signal();
    });

    if (!done->waitUntil(deadline)) {
        log("[nowplaying] access check for " + std::string(codec::rawValue(player)) + " did not answer within " +
            secondsText(timeout) + " s, going on");
        return fallback;
    }
    return result->value;
}

bool AccessCheck::inFlight(Player player) const {
    std::lock_guard<std::mutex> held(lock_);
    return running_.count(player) != 0;
}

}  // namespace brevanto::audio
