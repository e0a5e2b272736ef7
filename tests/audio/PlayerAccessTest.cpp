// The players' Automation permission: the 10 s cache, and the 1 s bound on a query that hangs.
#include <gtest/gtest.h>

#include "PlayerFixture.h"
#include "audio/AccessCheck.h"

namespace brevanto::testing {
namespace {

using audio::PlayerScripts;

const std::string kHangLine = "[nowplaying] access check for music did not answer within 1.0 s, going on";

struct Timed {
    std::optional<PlayerAccess> answer;
    Duration took{};
};

struct AccessFixture : PlayerFixture {
    Timed access(Player player, bool fresh) {
        return *onQueue<Timed>([player, fresh](PlayerScripts& s) {
            const TimePoint start = s.queue()->now();
            auto answer = s.access(player, fresh);
            return Timed{answer, s.queue()->now() - start};
        });
    }
    std::size_t queries(const std::string& id) const {
        const auto all = automation.queries();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), id));
    }
};

TEST(PlayerAccess, AnAnswerServesForTenSecondsUnlessFresh) {
    AccessFixture f;
    f.playing(simplayers::music);
    EXPECT_EQ(f.access(Player::music, false).answer, PlayerAccess::allowed);
    EXPECT_EQ(f.queries(simplayers::music), 1u);

    f.automation.setConsent(simplayers::music, AutomationPermission::denied);
    f.loop->advanceBy(std::chrono::milliseconds(9900));
    EXPECT_EQ(f.access(Player::music, false).answer, PlayerAccess::allowed);
    EXPECT_EQ(f.queries(simplayers::music), 1u);

    f.loop->advanceBy(std::chrono::milliseconds(200));
    EXPECT_EQ(f.access(Player::music, false).answer, PlayerAccess::denied);
    EXPECT_EQ(f.queries(simplayers::music), 2u);

    // A fresh query always asks, and what it hears serves the next ones.
    f.automation.setConsent(simplayers::music, AutomationPermission::wouldAsk);
    EXPECT_EQ(f.access(Player::music, true).answer, PlayerAccess::notAsked);
    f.automation.setConsent(simplayers::music, AutomationPermission::allowed);
    EXPECT_EQ(f.access(Player::music, false).answer, PlayerAccess::notAsked);
    EXPECT_EQ(f.queries(simplayers::music), 3u);
    EXPECT_TRUE(f.automation.prompts().empty());
}

TEST(PlayerAccess, NoAnswerIsNeverServedFromTheCache) {
    AccessFixture f;
    f.playing(simplayers::music);
    f.automation.setNoTarget(simplayers::music, true);
    EXPECT_EQ(f.access(Player::music, false).answer, std::nullopt);
    f.automation.setNoTarget(simplayers::music, false);
    EXPECT_EQ(f.access(Player::music, false).answer, PlayerAccess::allowed);
    EXPECT_EQ(f.queries(simplayers::music), 2u);
}

TEST(PlayerAccess, APlayerThatDoesNotRunHasNoAnswerAndIsNotAsked) {
    AccessFixture f;
    EXPECT_EQ(f.access(Player::spotify, false).answer, std::nullopt);
    EXPECT_EQ(f.access(Player::spotify, true).answer, std::nullopt);
    EXPECT_EQ(f.queries(simplayers::spotify), 0u);
}

TEST(PlayerAccess, AHangingQueryCostsOneSecondOnceAndAnswersTheFallback) {
    AccessFixture f;
    f.playing(simplayers::music);
    f.automation.setConsent(simplayers::music, AutomationPermission::denied);
    f.automation.setDelay(simplayers::music, std::chrono::seconds(3));

    // No earlier answer: allowed, after the 1 s bound, with one line.
    const Timed first = f.access(Player::music, false);
    EXPECT_EQ(first.answer, PlayerAccess::allowed);
    EXPECT_EQ(first.took, std::chrono::seconds(1));
    EXPECT_EQ(f.logCount(kHangLine), 1u);

    // While the query still runs, a fresh check answers the fallback at once, without a query or
    // a line; a plain one is served from the cache.
    f.loop->advanceBy(std::chrono::milliseconds(500));
    const Timed during = f.access(Player::music, true);
    EXPECT_EQ(during.answer, PlayerAccess::allowed);
    EXPECT_EQ(during.took, Duration::zero());
    EXPECT_EQ(f.access(Player::music, false).answer, PlayerAccess::allowed);
    EXPECT_EQ(f.queries(simplayers::music), 1u);
    EXPECT_EQ(f.logCount(kHangLine), 1u);

    // Once the query has ended, the next one asks again and hears the decision.
    f.loop->advanceBy(std::chrono::seconds(2));
    f.automation.setDelay(simplayers::music, Duration::zero());
    EXPECT_EQ(f.access(Player::music, true).answer, PlayerAccess::denied);
    EXPECT_EQ(f.queries(simplayers::music), 2u);

    // A later hang falls back to the last answer heard, however old.
    f.automation.setDelay(simplayers::music, std::chrono::seconds(5));
    f.automation.setConsent(simplayers::music, AutomationPermission::allowed);
    f.loop->advanceBy(std::chrono::seconds(30));
    EXPECT_EQ(f.access(Player::music, false).answer, PlayerAccess::denied);
    EXPECT_EQ(f.logCount(kHangLine), 2u);
    f.loop->advanceBy(std::chrono::seconds(6));
}

TEST(AccessCheck, AQueryOutlivesTheCheckThatGaveUpOnIt) {
    AccessFixture f;
    f.playing(simplayers::spotify);
    f.automation.setDelay(simplayers::spotify, std::chrono::seconds(3));
    auto check = std::make_shared<audio::AccessCheck>(f.platform);
    std::weak_ptr<audio::AccessCheck> weak = check;

    const auto answers = *f.onQueue<std::vector<std::optional<PlayerAccess>>>([check](PlayerScripts&) {
        // The second check of the same player finds the first one's query under way.
        return std::vector<std::optional<PlayerAccess>>{
            check->check(Player::spotify, PlayerAccess::notAsked, milliseconds(250)),
            check->check(Player::spotify, PlayerAccess::denied, milliseconds(250))};
    });
    EXPECT_EQ(answers, (std::vector<std::optional<PlayerAccess>>{PlayerAccess::notAsked, PlayerAccess::denied}));
    EXPECT_EQ(f.logCount("[nowplaying] access check for spotify did not answer within 0.25 s, going on"), 1u);
    EXPECT_TRUE(check->inFlight(Player::spotify));

    // Dropped by its caller, the check lives on in its query until the query has written its
    // answer and left the running set.
    check.reset();
    EXPECT_FALSE(weak.expired());
    f.loop->advanceBy(std::chrono::seconds(3));
    f.loop->runUntilIdle();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace brevanto::testing
