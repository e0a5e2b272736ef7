// The call picture the helper sends to phones, and the actions a phone can ask for.
#pragma once

#include "wire/Codec.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

enum class CallApp { teams, zoom, meet, facetime, other };
enum class CallAction { toggleMute, toggleCamera, toggleHand, leave };

struct CallState {
  bool micInUse = false;
  bool cameraInUse = false;
  std::vector<std::string> micApps;
  std::optional<double> micSince;  // seconds since 1970, with fraction
  std::vector<std::string> cameraNames;
  std::optional<CallApp> app;
  std::optional<std::string> appName;
  std::optional<bool> muted;
  std::optional<bool> handRaised;
  // Absent and empty are different values under ==, though offers() answers false for both.
  std::optional<std::vector<CallAction>> actions;

  // True only when `actions` is present and holds the action.
  bool offers(CallAction action) const {
    // The presence test must come first, since reaching into an empty optional is undefined.
    return actions && std::find(actions->begin(), actions->end(), action) != actions->end();
  }

  // Compares every field, including the exact micSince value, so a change in its fraction alone
  // makes two states unequal.
  bool operator==(const CallState&) const = default;

  // Pairs each member with its wire name. A member added to the struct but not here still counts
  // in == yet is absent from this list.
  static constexpr auto fields() {
    using S = CallState;
    return std::tuple{codec::field("micInUse", &S::micInUse),       codec::field("cameraInUse", &S::cameraInUse),
                      codec::field("micApps", &S::micApps),         codec::field("micSince", &S::micSince),
                      codec::field("cameraNames", &S::cameraNames), codec::field("app", &S::app),
                      codec::field("appName", &S::appName),         codec::field("muted", &S::muted),
                      codec::field("handRaised", &S::handRaised),   codec::field("actions", &S::actions)};
  }
};

}  // namespace brevanto

namespace brevanto::codec {
template <>
struct EnumNames<CallApp> {
  // Keep the order of the CallApp enumerators: readEnumIndex() returns a position in such a list,
  // so "meet" gives 2, the value of CallApp::meet.
  static constexpr std::array<std::string_view, 5> names{"teams", "zoom", "meet", "facetime", "other"};
};
template <>
struct EnumNames<CallAction> {
  // A new action needs its name at the same position and a larger array size.
  static constexpr std::array<std::string_view, 4> names{"toggleMute", "toggleCamera", "toggleHand", "leave"};
};
}  // namespace brevanto::codec
