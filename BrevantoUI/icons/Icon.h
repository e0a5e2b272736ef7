#pragma once

#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace brevanto {

// The kit's pictograms, drawn from path texts on a 24 × 24 grid. The raw value of each case
// is its name.
enum class Icon {
    activity, arrowRight, category, chevronRight, close, disk, edit, flash, folder, hand, hangUp,
    headphone, heart, heartFilled, hide, image, info, iphone, keyboard, link, lock, mac, mic, micOff,
    monitor, moon, more, music, next, pause, play, plus, power, prev, pro, repeatAll, repeatOne,
    settings, shield, shuffle, tick, ticketstar, time, video, volume, volumeOff,
};

inline constexpr std::size_t kIconCount = 46;

std::string_view rawValue(Icon icon);
// The icon whose name is exactly `raw` (case-sensitive), if any.
std::optional<Icon> iconFromRawValue(std::string_view raw);
// Every icon in declaration order.
const std::array<Icon, kIconCount>& allIcons();

// One layer of an icon: a path text, filled and/or stroked; the width is in grid units.
struct IconStroke {
    std::string_view path;
    bool fill = false;
    bool stroke = true;
    double width = 1.5;

    // Every icon's layers, the first drawn at the back. Built once, never changed.
    static const std::map<Icon, std::vector<IconStroke>>& table();
    // An icon's layers; none for an icon without an entry.
    static const std::vector<IconStroke>& layers(Icon icon);
};

}  // namespace brevanto
