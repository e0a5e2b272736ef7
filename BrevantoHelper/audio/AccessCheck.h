#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/PlatformBundle.h"
#include "runtime/Clock.h"
#include "wire/NowPlaying.h"

namespace brevanto::audio {

// The permission query with a bound: it runs on the background pool, and the caller waits for
// it at most `timeout` on the runtime's clock. A query that hangs keeps its player marked as
// running until it ends, and meanwhile every check for that player answers its fallback at once.
class AccessCheck : public std::enable_shared_from_this<AccessCheck> {
public:
    // The query's answer, shared with the background query so that a caller that gave up never
    // leaves it writing into freed memory.
    struct Result {
        std::optional<PlayerAccess> value;
    };

    explicit AccessCheck(PlatformPtr platform) : platform_(std::move(platform)) {}

    // Blocks the calling job (a queue's or the pool's, never the main loop's) for at most
    // `timeout`. The fallback when a query for the player is under way or this one timed out
    // (which logs one line); otherwise the query's answer, which may be none.
    std::optional<PlayerAccess> check(Player player, PlayerAccess fallback, Duration timeout);

    // Whether a query for the player is under way.
    bool inFlight(Player player) const;

private:
    PlatformPtr platform_;
    mutable std::mutex lock_;
    std::set<Player> running_;  // under lock_
};

}  // namespace brevanto::audio
