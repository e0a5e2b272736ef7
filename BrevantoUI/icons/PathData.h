#pragma once

#include <string_view>
#include <vector>

namespace brevanto {

struct PathPoint {
    double x = 0;
    double y = 0;
    bool operator==(const PathPoint&) const = default;
};

// A path in grid units, as the icon language describes it.
struct PathElement {
    enum class Kind { move, line, curve, close };
    Kind kind = Kind::move;
    // move and line: the point in [0]; curve: the two controls, then the end point.
    PathPoint points[3]{};
    bool operator==(const PathElement&) const = default;
};

using PathData = std::vector<PathElement>;

// Parses the icon path language: tokens split at spaces only; "M x y", "L x y",
// "C x1 y1 x2 y2 x y" and "Z", each with exactly its own operands, a missing pair reading as
// (0, 0). The first token that is no command ends the parse, keeping what came before.
PathData parseIconPath(std::string_view text);

// A number token of the language: the whole token as a decimal number (with an optional sign,
// fraction and exponent) in the "C" locale, or 0 when it is not one.
double parseIconNumber(std::string_view token);

}  // namespace brevanto
