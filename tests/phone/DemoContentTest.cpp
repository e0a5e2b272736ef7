/*
 * Checks how demo content is padded, cut, defaulted or refused on its way into a demo helper. Most
 * tests change one field of the sample content, build a harness from it and read the result back
 * through the helper. The refusal test calls the factory directly, because there the factory's
 * exception is the expected result.
 */
#include "DemoFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brevanto {
namespace {

using fixtures::DemoHarness;
using fixtures::sampleContent;

DemoContent withDisplayNames(std::vector<std::string> names) {
  DemoContent content = sampleContent();
  content.displayNames = std::move(names);
  return content;
}

TEST(DemoContent, DisplayNamesFallBackFromTheFirstMissingOne) {
  struct Case {
    std::vector<std::string> given;
    std::array<std::string, 2> shown;
  };
  // Two names are shown whatever the count: none uses both fallbacks, one replaces just the first,
  // and of three the last is dropped.
  const Case cases[] = {
      {{}, {"Studio Display", "MacBook Pro"}},
      {{"Desk"}, {"Desk", "MacBook Pro"}},
      {{"Desk", "Laptop", "Projector"}, {"Desk", "Laptop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.size());
    EXPECT_EQ(withDisplayNames(c.given).displayNamesOrDefaults(), c.shown);
    DemoHarness h(withDisplayNames(c.given));
    const auto displays = h.demo->displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].name, c.shown[0]);
    EXPECT_EQ(displays[1].name, c.shown[1]);
  }
}

TEST(DemoContent, MissingWindowTitlesAreEmptyAndShowNoTitle) {
  DemoContent content = sampleContent();
  content.windowTitles = {"Inbox", "Notes", "ignored", "ignored", "ignored", "sixth"};
  // Slot 4 is the last of the five window slots, so it holds the fifth title even when a sixth is
  // given.
  EXPECT_EQ(content.windowTitlesPadded()[4], "ignored");
  content.windowTitles = {"Inbox", "Notes"};
  DemoHarness h(content);
  const auto windows = h.demo->makeWindows();
  ASSERT_EQ(windows.size(), 5u);
  EXPECT_EQ(windows[0].axTitle, "Inbox");
  EXPECT_EQ(windows[1].axTitle, "Notes");
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(windows[i].axTitle, "") << i;
    // A missing title is an empty string in axTitle but no value at all in cgTitle and title(), so
    // the two forms must be tested differently.
    EXPECT_FALSE(windows[i].cgTitle.has_value()) << i;
    EXPECT_FALSE(windows[i].title().has_value()) << i;
  }
}

TEST(DemoContent, PlayerVolumeStartsAt100AndIsCopiedOnce) {
  DemoContent content = sampleContent();
  // sampleContent passes no volume, so this 100 is the default that DemoContent itself supplies.
  EXPECT_EQ(content.playerVolume, 100);
  DemoHarness standard(content);
  EXPECT_EQ(standard.playing().ownVolume, 100);

  content.playerVolume = 35;
  DemoHarness quiet(content);
  EXPECT_EQ(quiet.playing().ownVolume, 35);
}

TEST(DemoContent, ContentThatCannotPlayIsRefused) {
  auto loop = ManualLoop::create();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  DemoContent empty = sampleContent();
  empty.tracks.clear();
  EXPECT_THROW(DemoHelper::create(loop, empty, {}), std::invalid_argument);

  // NaN makes every ordered comparison false, so a check written only as "less than zero" would
  // let it through.
  for (double duration : {nan, inf, -1.0}) {
    DemoContent bad = sampleContent();
    bad.tracks[2].duration = duration;
    EXPECT_THROW(DemoHelper::create(loop, bad, {}), std::invalid_argument) << duration;
  }
  EXPECT_THROW(DemoHelper::create(loop, sampleContent(), {}, nan), std::invalid_argument);
  EXPECT_THROW(DemoHelper::create(nullptr, sampleContent(), {}), std::invalid_argument);

  DemoContent one = sampleContent();
  // One track is the smallest list accepted; the cleared list above is refused.
  one.tracks.resize(1);
  EXPECT_NO_THROW(DemoHelper::create(loop, one, {}));
}

}  // namespace
}  // namespace brevanto
