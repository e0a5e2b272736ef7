#pragma once

#include <optional>
#include <string>

#include "platform/RgbaImage.h"

namespace brevanto {

// An SVG document drawn into a square of `pixels` on a side, its own proportions kept and
// centred, through librsvg; none when it is no SVG, or librsvg is missing. Nothing outside the
// document is read: it has no folder of its own to point into.
std::optional<RgbaImage> renderSVG(const std::string& document, int pixels);

}  // namespace brevanto
