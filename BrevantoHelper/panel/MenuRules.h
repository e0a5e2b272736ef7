#pragma once

// What the panel shows, decided without widgets: the header's name, the code and its
// countdown, whether permissions need attention, the promotion list's rotation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/PairingCountdown.h"
#include "link/ClientID.h"
#include "runtime/Clock.h"
#include "wire/NowPlaying.h"

namespace brevanto {

class UserDefaults;

namespace menu {

// The first of the phones' names in plain order: canonically composed, then compared code
// point by code point, case-sensitive and without locale rules ("Bob" before "anna").
std::optional<std::string> firstName(const std::map<ClientID, std::string>& connected);
// The order firstName uses; true when `a` comes before `b`.
bool plainLess(std::string_view a, std::string_view b);

// Every character of the code joined by single blanks ("0 1 2 3 4 5"), for assistive technology.
std::string spelledCode(std::string_view code);

// Accessibility is not trusted, or an installed player has no "allowed" entry.
bool needsAttention(bool accessibilityTrusted, const std::vector<Player>& installedPlayers,
                    const std::map<Player, PlayerAccess>& playerAccess);

// The promotion list's rotation under the stored "zentroviaAppShown": absent reads 0, a
// negative value as 0; stores and returns the next index, 0 to 7.
inline constexpr int kPromotedApps = 8;
int nextShownIndex(UserDefaults& defaults);
// The index shown for a view state that may lie outside the list.
int shownApp(std::int64_t shown);

}  // namespace menu
}  // namespace brevanto
