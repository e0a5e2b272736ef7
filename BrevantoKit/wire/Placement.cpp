/*
 * Turns a named placement into a rounded rectangle on a particular display. target picks the
 * window's display, then either scales the window onto the next display through nextDisplay and
 * mapFrame, or cuts a region out of the current visible frame through frame. An empty result means
 * there is no rectangle to apply. The functions keep no state, and the order of the display list
 * decides which display comes next.
 */
#include "wire/Placement.h"

#include <algorithm>
#include <cmath>

namespace brevanto::placement {

// The constant is the largest double below 0.5. Adding 0.5 itself would carry 0.49999999999999994
// up to 1, while this sum truncates to 0; 2.5 still gives 3 and -2.5 gives -3.
double roundHalfAway(double value) { return std::trunc(value + std::copysign(0.49999999999999994, value)); }

std::optional<Rect> frame(Placement placement, const Rect& v) {
  constexpr double third = 0.3333333333333333;
  constexpr double twoThirds = 0.6666666666666666;
  const double x = v.x, y = v.y, w = v.width, h = v.height;
  Rect r;
  switch (placement) {
    case Placement::left: r = {x, y, w * 0.5, h}; break;
    case Placement::right: r = {x + w * 0.5, y, w * 0.5, h}; break;
    case Placement::full: r = {x, y, w, h}; break;
    // A 1000 by 800 frame at the origin gives x 200, y 120, width 600, height 560.
    case Placement::center: r = {x + w * 0.2, y + h * 0.15, w * 0.6, h * 0.7}; break;
    case Placement::top: r = {x, y, w, h * 0.5}; break;
    case Placement::bottom: r = {x, y + h * 0.5, w, h * 0.5}; break;
    case Placement::leftThird: r = {x, y, w * third, h}; break;
    case Placement::centerThird: r = {x + w * third, y, w * third, h}; break;
    case Placement::rightThird: r = {x + w * twoThirds, y, w * third, h}; break;
    case Placement::topLeft: r = {x, y, w * 0.5, h * 0.5}; break;
    case Placement::topRight: r = {x + w * 0.5, y, w * 0.5, h * 0.5}; break;
    case Placement::bottomLeft: r = {x, y + h * 0.5, w * 0.5, h * 0.5}; break;
    case Placement::bottomRight: r = {x + w * 0.5, y + h * 0.5, w * 0.5, h * 0.5}; break;
    case Placement::front:
    case Placement::otherDisplay:
    case Placement::minimize: return std::nullopt;
  }
  return Rect{roundHalfAway(r.x), roundHalfAway(r.y), roundHalfAway(r.width), roundHalfAway(r.height)};
}

std::optional<DisplayInfo> nextDisplay(std::uint32_t displayID, const std::vector<DisplayInfo>& displays) {
  if (displays.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].id == displayID) return displays[(i + 1) % displays.size()];
  }
  return std::nullopt;
}

Rect mapFrame(const Rect& f, const Rect& a, const Rect& b) {
  // Also true for NaN sizes.
  if (!(a.width > 0) || !(a.height > 0)) return f;
  const double sx = b.width / a.width;
  const double sy = b.height / a.height;
  // Size is capped before position, which keeps the upper limit below from falling under b.x.
  // Going from 1000 wide at 0 to 2000 wide at 1000, a window at 800 and 400 wide becomes 800 wide;
  // its x of 2600 is pulled back to 2200.
  const double w = std::min(b.width, f.width * sx);
  const double h = std::min(b.height, f.height * sy);
  double x = b.x + (f.x - a.x) * sx;
  double y = b.y + (f.y - a.y) * sy;
  x = std::max(x, b.x);
  x = std::min(x, b.x + b.width - w);
  y = std::max(y, b.y);
  y = std::min(y, b.y + b.height - h);
  return Rect{roundHalfAway(x), roundHalfAway(y), roundHalfAway(w), roundHalfAway(h)};
}

std::optional<Target> target(Placement placement, const WindowInfo& window, const std::vector<DisplayInfo>& displays) {
  if (placement == Placement::minimize || displays.empty()) return std::nullopt;
  auto it = std::find_if(displays.begin(), displays.end(),
                         [&](const DisplayInfo& d) { return d.id == window.displayID; });
  // A window on an unlisted display is treated as being on the first one.
  const DisplayInfo& current = it != displays.end() ? *it : displays.front();
  // Handled before the call to frame, which has no region for otherDisplay.
  if (placement == Placement::otherDisplay) {
    auto next = nextDisplay(current.id, displays);
    if (!next) return std::nullopt;
    return Target{mapFrame(window.frame, current.visibleFrame, next->visibleFrame), next->id};
  }
  auto r = frame(placement, current.visibleFrame);
  if (!r) return std::nullopt;
  return Target{*r, current.id};
}

}  // namespace brevanto::placement
