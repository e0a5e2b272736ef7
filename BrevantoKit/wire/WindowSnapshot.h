// Displays and windows as phones see them. Coordinates: points, origin at the top left of the
// first display, y growing downwards; `y` is a rectangle's top edge.
#pragma once

#include "wire/Codec.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // The middle of the top edge: a rectangle at x 100, y 50 with width 400 gives (300, 50).
  Point topCenter() const { return {x + width * 0.5, y}; }
  // Half-open: the right and bottom edges are outside.
  bool contains(Point p) const { return x <= p.x && p.x < x + width && y <= p.y && p.y < y + height; }

  // Exact comparison of the four doubles, without tolerance. A field added here also belongs in
  // std::hash<Rect> if it should help tell keys apart.
  bool operator==(const Rect&) const = default;
  // Ties each JSON key to its member. None of the four is optional, so the quick reader gives up
  // on an object that lacks one.
  static constexpr auto fields() {
    return std::tuple{codec::field("x", &Rect::x), codec::field("y", &Rect::y), codec::field("width", &Rect::width),
                      codec::field("height", &Rect::height)};
  }
};

struct DisplayInfo {
  std::uint32_t id = 0;  // identity in lists
  std::string name;
  Rect frame;
  Rect visibleFrame;  // without menu bar and Dock; placements use this
  bool isMain = false;

  bool operator==(const DisplayInfo&) const = default;
  static constexpr auto fields() {
    using S = DisplayInfo;
    // After each field the quick reader first tries the next key listed here, so text written in
    // this order is matched without a search by name. Other orders are still read.
    return std::tuple{codec::field("id", &S::id), codec::field("name", &S::name), codec::field("frame", &S::frame),
                      codec::field("visibleFrame", &S::visibleFrame), codec::field("isMain", &S::isMain)};
  }
};

struct WindowKey {
  std::int32_t pid = 0;
  // Unsigned 32 bits: the quick reader gives up on a negative number or one above 4294967295
  // instead of wrapping it.
  std::uint32_t windowNumber = 0;

  bool operator==(const WindowKey&) const = default;
  static constexpr auto fields() {
    return std::tuple{codec::field("pid", &WindowKey::pid), codec::field("windowNumber", &WindowKey::windowNumber)};
  }
};

struct WindowInfo {
  WindowKey ref;  // identity in lists
  std::string app;
  std::optional<std::string> bundleID;
  std::optional<std::string> cgTitle;  // from the window list
  std::optional<std::string> axTitle;  // from Accessibility
  Rect frame;
  std::uint32_t displayID = 0;
  // Three states: a missing key or a JSON null reads as nullopt, which stays distinct from false.
  std::optional<bool> minimized;
  std::optional<bool> hidden;

  // A non-empty axTitle, else a non-empty cgTitle, else none.
  std::optional<std::string> title() const {
    if (axTitle && !axTitle->empty()) return axTitle;
    if (cgTitle && !cgTitle->empty()) return cgTitle;
    return std::nullopt;
  }

  // Compares the stored fields, not title(): two windows that show the same title, one from
  // axTitle and one from cgTitle, are unequal.
  bool operator==(const WindowInfo&) const = default;
  static constexpr auto fields() {
    using S = WindowInfo;
    // title() is derived and has no key here; only its two sources are listed. `ref` is itself a
    // record, so its pid and windowNumber sit in a nested object.
    return std::tuple{codec::field("ref", &S::ref),         codec::field("app", &S::app),
                      codec::field("bundleID", &S::bundleID), codec::field("cgTitle", &S::cgTitle),
                      codec::field("axTitle", &S::axTitle), codec::field("frame", &S::frame),
                      codec::field("displayID", &S::displayID), codec::field("minimized", &S::minimized),
                      codec::field("hidden", &S::hidden)};
  }
};

struct ArrangedWindow {
  // Required here but optional in WindowInfo, so code that fills this from a window must decide
  // what to do when there is no bundleID. The same holds for `minimized`.
  std::string bundleID;
  std::optional<std::string> title;
  Rect frame;
  bool minimized = false;

  bool operator==(const ArrangedWindow&) const = default;
  static constexpr auto fields() {
    using S = ArrangedWindow;
    return std::tuple{codec::field("bundleID", &S::bundleID), codec::field("title", &S::title),
                      codec::field("frame", &S::frame), codec::field("minimized", &S::minimized)};
  }
};

struct WindowSnapshot {
  std::vector<DisplayInfo> displays;
  std::vector<WindowInfo> windows;
  bool accessibilityTrusted = false;
  std::optional<bool> desktopShown;

  // The vectors compare element by element, so the same windows in another order make an unequal
  // snapshot.
  bool operator==(const WindowSnapshot&) const = default;
  static constexpr auto fields() {
    using S = WindowSnapshot;
    // An empty list still needs its key: `displays` and `windows` are required, and only
    // `desktopShown` may be left out or null.
    return std::tuple{codec::field("displays", &S::displays), codec::field("windows", &S::windows),
                      codec::field("accessibilityTrusted", &S::accessibilityTrusted),
                      codec::field("desktopShown", &S::desktopShown)};
  }
};

}  // namespace brevanto

// Declared beside the type so that unordered containers keyed by it find this hash wherever the
// header is included.
template <>
struct std::hash<brevanto::Rect> {
  std::size_t operator()(const brevanto::Rect& r) const noexcept;
};
template <>
struct std::hash<brevanto::WindowKey> {
  std::size_t operator()(const brevanto::WindowKey& k) const noexcept;
};
