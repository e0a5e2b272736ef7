#pragma once

namespace brevanto {

// Corner radii of the kit's shapes, in points.
struct Radius {
    static constexpr double card = 24;
    static constexpr double control = 10;
    static constexpr double small = 6;
    static constexpr double sheet = 28;
    static constexpr double cover = 24;
    static constexpr double tile = 12;
};

}  // namespace brevanto
