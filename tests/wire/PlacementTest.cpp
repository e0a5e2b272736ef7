#include "wire/Placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace brevanto {

void PrintTo(const Rect& r, std::ostream* os) { *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")"; }
namespace placement {
void PrintTo(const Target& t, std::ostream* os) {
  brevanto::PrintTo(t.frame, os);
  *os << " on " << t.displayID;
}
}  // namespace placement

namespace {

using placement::Target;

TEST(Placement, CaseNames) {
  const char* names[] = {"left",      "right",       "full",       "center",  "top",      "bottom",
                         "front",     "leftThird",   "centerThird", "rightThird", "topLeft", "topRight",
                         "bottomLeft", "bottomRight", "otherDisplay", "minimize"};
  const auto cases = allCases<Placement>();
  ASSERT_EQ(cases.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(rawValue(cases[i]), names[i]);
    EXPECT_EQ(fromRawValue<Placement>(names[i]), cases[i]);
  }
  EXPECT_EQ(fromRawValue<Placement>("Left"), std::nullopt);
}

TEST(Placement, RoundsHalvesAwayFromZero) {
  const std::pair<double, double> cases[] = {{0.5, 1},   {2.5, 3},   {-2.5, -3}, {1.4999999999999998, 1},
                                             {0.49999999999999994, 0}, {720.5, 721}, {-0.4, -0.0}, {3, 3}};
  for (auto [in, out] : cases) EXPECT_EQ(placement::roundHalfAway(in), out) << in;
}

struct FrameCase {
  Rect visible;
  Placement placement;
  std::optional<Rect> frame;
};

TEST(Placement, Frames) {
  const Rect odd{0, 25, 1441, 875};
  const Rect k{0, 0, 1000, 800};
  const FrameCase cases[] = {
      {odd, Placement::left, Rect{0, 25, 721, 875}},
      {odd, Placement::right, Rect{721, 25, 721, 875}},
      {k, Placement::centerThird, Rect{333, 0, 333, 800}},
      {k, Placement::rightThird, Rect{667, 0, 333, 800}},
      {k, Placement::leftThird, Rect{0, 0, 333, 800}},
      {k, Placement::center, Rect{200, 120, 600, 560}},
      {k, Placement::full, Rect{0, 0, 1000, 800}},
      {k, Placement::top, Rect{0, 0, 1000, 400}},
      {k, Placement::bottom, Rect{0, 400, 1000, 400}},
      {k, Placement::topLeft, Rect{0, 0, 500, 400}},
      {k, Placement::topRight, Rect{500, 0, 500, 400}},
      {k, Placement::bottomLeft, Rect{0, 400, 500, 400}},
      {k, Placement::bottomRight, Rect{500, 400, 500, 400}},
      {Rect{-1441, 0.5, 1441, 875}, Placement::right, Rect{-721, 1, 721, 875}},
      {k, Placement::front, std::nullopt},
      {k, Placement::otherDisplay, std::nullopt},
      {k, Placement::minimize, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(placement::frame(c.placement, c.visible), c.frame) << rawValue(c.placement);
}

DisplayInfo display(std::uint32_t id, Rect visible) { return {id, "D" + std::to_string(id), visible, visible, id == 1}; }

WindowInfo window(std::uint32_t displayID, Rect frame) {
  WindowInfo w;
  w.ref = {100, 1};
  w.app = "App";
  w.frame = frame;
  w.displayID = displayID;
  return w;
}

struct TargetCase {
  const char* what;
  Placement placement;
  WindowInfo window;
  std::vector<DisplayInfo> displays;
  std::optional<Target> target;
};

TEST(Placement, Targets) {
  const DisplayInfo a = display(1, {0, 25, 1440, 875});
  const DisplayInfo b = display(2, {1440, 0, 2560, 1440});
  const TargetCase cases[] = {
      {"minimize", Placement::minimize, window(1, {0, 25, 10, 10}), {a, b}, std::nullopt},
      {"front", Placement::front, window(1, {0, 25, 10, 10}), {a, b}, std::nullopt},
      {"no displays", Placement::left, window(1, {0, 25, 10, 10}), {}, std::nullopt},
      {"one display", Placement::otherDisplay, window(1, {0, 25, 10, 10}), {a}, std::nullopt},
      {"second to first", Placement::otherDisplay, window(2, {1440 + 640, 360, 1280, 360}), {a, b},
       Target{{360, 244, 720, 219}, 1}},  // scaled by 1440/2560 and 875/1440
      {"first to second", Placement::otherDisplay, window(1, {0, 25, 720, 437.5}), {a, b},
       Target{{1440, 0, 1280, 720}, 2}},
      {"wider than its display", Placement::otherDisplay, window(1, {-100, 25, 2000, 400}), {a, b},
       Target{{1440, 0, 2560, 658}, 2}},
      {"missing display", Placement::left, window(9, {0, 0, 1, 1}), {b, a}, Target{{1440, 0, 1280, 1440}, 2}},
      {"missing display, other", Placement::otherDisplay, window(9, {1440, 0, 2560, 1440}), {b, a},
       Target{{0, 25, 1440, 875}, 1}},
      {"on its display", Placement::full, window(2, {0, 0, 1, 1}), {a, b}, Target{{1440, 0, 2560, 1440}, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(placement::target(c.placement, c.window, c.displays), c.target) << c.what;
}

TEST(Placement, NextDisplay) {
  const std::vector<DisplayInfo> three{display(1, {}), display(2, {}), display(3, {})};
  EXPECT_EQ(placement::nextDisplay(1, three)->id, 2u);
  EXPECT_EQ(placement::nextDisplay(3, three)->id, 1u);
  EXPECT_FALSE(placement::nextDisplay(4, three));
  EXPECT_FALSE(placement::nextDisplay(1, {display(1, {})}));
}

TEST(Placement, MapFrame) {
  // A source without area gives the frame back unrounded.
  const Rect f{10.25, 20.75, 300.5, 200.5};
  EXPECT_EQ(placement::mapFrame(f, {0, 0, 100, 0}, {0, 0, 10, 10}), f);
  EXPECT_EQ(placement::mapFrame(f, {0, 0, -1, 100}, {0, 0, 10, 10}), f);
  EXPECT_EQ(placement::mapFrame(f, {0, 0, NAN, 100}, {0, 0, 10, 10}), f);
  // Clamped inside the target: at least its origin, at most its far edge minus the size.
  EXPECT_EQ(placement::mapFrame({900, 700, 100, 100}, {0, 0, 1000, 800}, {0, 0, 500, 400}),
            (Rect{450, 350, 50, 50}));
  EXPECT_EQ(placement::mapFrame({-50, -50, 100, 100}, {0, 0, 1000, 800}, {2000, 100, 1000, 800}),
            (Rect{2000, 100, 100, 100}));
  EXPECT_EQ(placement::mapFrame({990, 790, 100, 100}, {0, 0, 1000, 800}, {2000, 100, 1000, 800}),
            (Rect{2900, 800, 100, 100}));
}

}  // namespace
}  // namespace brevanto
