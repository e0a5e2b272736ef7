/*
 * Checks the menu's rules as plain functions, with no widgets: which phone the header names, how
 * the countdown and the pairing code read, when permissions need attention, and which promotion
 * comes next. Each test runs a table of inputs and results or a few direct calls. Only the
 * rotation touches stored state, and it gets a new in-memory store for every case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/settings/UserDefaultsMemory.h"
#include "panel/MenuRules.h"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;

TEST(MenuRulesTest, TheHeaderNamesTheFirstPhoneInPlainCodePointOrder) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> first;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{"Zoe", "Anna"}, "Anna"},
        {{"anna", "Bob"}, "Bob"},  // capitals first, no locale rules
        // Compared composed: the decomposed é (e + U+0301) is U+00E9 and comes after "f".
        {{"e\xCC\x81", "f"}, "f"},
        {{"\xC3\xA9", "e\xCC\x81x"}, "\xC3\xA9"},
        // By code point, not UTF-16 unit: U+FF21 before U+1F600.
        {{"\xF0\x9F\x98\x80", "\xEF\xBC\xA1"}, "\xEF\xBC\xA1"},
    };
    for (const auto& c : cases) {
        std::map<ClientID, std::string> connected;
        std::uint64_t id = 1;
        // Ids rise in the order of the list, so "Zoe" gets 1 and "Anna" gets 2. Choosing the
        // lowest id instead of the first name would fail.
        for (const auto& name : c.names) connected[ClientID{id++}] = name;
        EXPECT_EQ(menu::firstName(connected), c.first) << ::testing::PrintToString(c.names);
    }
}

// Part of a second counts as a whole one: 119.2 becomes 120 and shows as "2:00", so "0:00" appears
// only when no time is left. Minutes do not turn into hours: 3600 seconds read "60:00".
TEST(MenuRulesTest, CountdownRoundsUpAndNeverGoesBelowZero) {
    const WallTime now = std::chrono::system_clock::from_time_t(1'700'000'000);
    const std::vector<std::pair<double, std::string>> cases{
        {120, "2:00"}, {119.2, "2:00"}, {119, "1:59"}, {61, "1:01"}, {9, "0:09"},
        {0.3, "0:01"}, {0, "0:00"},     {-30, "0:00"}, {3600, "60:00"},
    };
    for (const auto& [left, shown] : cases) {
        // The cast is needed because a duration in double seconds does not convert to the clock's
        // whole ticks by itself.
        const auto expires = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(left));
        EXPECT_EQ(menu::countdownTime(expires, now), shown) << left;
    }
}

TEST(MenuRulesTest, TheCodeShowsInTwoGroupsAndIsSpelledOutForAssistiveTechnology) {
    EXPECT_EQ(menu::groupedCode("012345"), "012 345");
    EXPECT_EQ(menu::spelledCode("012345"), "0 1 2 3 4 5");
    // Anything but six characters shows as it is.
    EXPECT_EQ(menu::groupedCode("1234"), "1234");
    // An empty code must come back empty, without a stray space.
    EXPECT_EQ(menu::groupedCode(""), "");
    EXPECT_EQ(menu::spelledCode(""), "");
}

TEST(MenuRulesTest, PermissionsNeedAttentionUntilEverythingIsAllowed) {
    using Access = std::map<Player, PlayerAccess>;
    struct Case {
        bool trusted;
        std::vector<Player> installed;
        Access access;
        bool attention;
    };
    // Attention is needed without trust, or when an installed player is not recorded as allowed. A
    // player that is not installed does not count: Spotify may be denied while only Music is
    // installed.
    const std::vector<Case> cases{
        {false, {}, {}, true},
        {true, {}, {}, false},
        {true, {Player::music}, {}, true},  // installed, nothing recorded
        {true, {Player::music}, {{Player::music, PlayerAccess::notAsked}}, true},
        {true, {Player::spotify}, {{Player::spotify, PlayerAccess::denied}}, true},
        {true, {Player::music}, {{Player::music, PlayerAccess::allowed}, {Player::spotify, PlayerAccess::denied}}, false},
        {true,
         {Player::music, Player::spotify},
         {{Player::music, PlayerAccess::allowed}, {Player::spotify, PlayerAccess::allowed}},
         false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(menu::needsAttention(c.trusted, c.installed, c.access), c.attention) << "case " << i;
    }
}

TEST(MenuRulesTest, ThePromotionRotatesThroughEightAppsWhateverIsStored) {
    struct Case {
        std::optional<std::int64_t> stored;
        int next;
    };
    // The stored value is brought into 0 to 7 before one is added. 8 becomes 0 and gives 1; the
    // largest integer leaves 7 when divided by 8 and gives 0, where adding first would overflow.
    const std::vector<Case> cases{
        {std::nullopt, 1},
        {0, 1},
        {6, 7},
        {7, 0},
        {8, 1},
        {-5, 1},  // from outside the program: read as 0
        {std::numeric_limits<std::int64_t>::min(), 1},
        {std::numeric_limits<std::int64_t>::max(), 0},  // no overflow
    };
    for (const auto& c : cases) {
        UserDefaultsMemory defaults;
        if (c.stored) defaults.set(DefaultsKey::zentroviaAppShown, *c.stored);
        // The -999 only marks "nothing stored" in the failure message.
        EXPECT_EQ(menu::nextShownIndex(defaults), c.next) << c.stored.value_or(-999);
        // The call also writes its result back, so the next rotation goes on from there.
        EXPECT_EQ(defaults.integer(DefaultsKey::zentroviaAppShown), c.next);
    }
    // A stored value outside the list shows within it until the next rotation.
    EXPECT_EQ(menu::shownApp(8), 7);
    // Showing limits the value to the nearest end of the list, where rotating wraps: 8 shows as 7
    // and -1 as 0.
    EXPECT_EQ(menu::shownApp(-1), 0);
    EXPECT_EQ(menu::shownApp(3), 3);
}

}  // namespace
}  // namespace brevanto::testing
