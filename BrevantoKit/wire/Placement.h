// The sixteen named window placements and the geometry that turns them into frames. The helper
// and the simulated helper both place windows through these functions.
#pragma once

#include "wire/Codec.h"
#include "wire/WindowSnapshot.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace brevanto {

enum class Placement {
  left,
  right,
  full,
  center,
  top,
  bottom,
  front,
  leftThird,
  centerThird,
  rightThird,
  topLeft,
  topRight,
  bottomLeft,
  bottomRight,
  otherDisplay,
  minimize,
};

}  // namespace brevanto

namespace brevanto::codec {
template <>
struct EnumNames<Placement> {
  static constexpr std::array<std::string_view, 16> names{
      "left",       "right",   "full",     "center",     "top",        "bottom",       "front",    "leftThird",
      "centerThird", "rightThird", "topLeft", "topRight", "bottomLeft", "bottomRight", "otherDisplay", "minimize"};
};
}  // namespace brevanto::codec

namespace brevanto::placement {

struct Target {
  Rect frame;
  std::uint32_t displayID = 0;
  bool operator==(const Target&) const = default;
};

// Nearest whole number, halves away from zero.
double roundHalfAway(double value);

// The placement's region of visible frame V, each value rounded; none for front, otherDisplay
// and minimize.
std::optional<Rect> frame(Placement placement, const Rect& visible);

// The display after the one with `displayID` (the last wraps to the first); none with fewer
// than two displays or an unknown id.
std::optional<DisplayInfo> nextDisplay(std::uint32_t displayID, const std::vector<DisplayInfo>& displays);

// Window frame `frame` moved from visible frame `from` onto visible frame `to`, scaled, clamped
// inside it and rounded; `frame` unchanged when `from` has no area.
Rect mapFrame(const Rect& frame, const Rect& from, const Rect& to);

// Where the window goes and on which display; none for minimize, front, an empty display list,
// and otherDisplay without a second display.
std::optional<Target> target(Placement placement, const WindowInfo& window, const std::vector<DisplayInfo>& displays);

}  // namespace brevanto::placement
