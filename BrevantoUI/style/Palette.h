#pragma once

#include <array>
#include <cstdint>

#include "style/Appearance.h"

namespace brevanto {

// One sRGB colour with its alpha, every channel from 0 to 1.
struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    // 0xRRGGBB; bits above the lowest 24 are ignored.
    static Rgba hex(std::uint32_t hex, double alpha = 1);
    bool operator==(const Rgba&) const = default;
};

// A colour that may depend on the appearance it is drawn in. A fixed colour has the same
// value in every appearance.
class Color {
public:
    // A fixed sRGB colour.
    explicit Color(std::uint32_t hex, double opacity = 1);
    // A colour with one value for the dark appearance and one for every other appearance.
    static Color adaptive(std::uint32_t light, std::uint32_t dark, double lightOpacity = 1, double darkOpacity = 1);
    static Color white() { return Color(0xFFFFFF); }
    static Color black() { return Color(0x000000); }
    static Color clear() { return Color(0x000000, 0); }

    Rgba resolve(Appearance appearance) const;
    // The same colour with its alpha multiplied by `factor`.
    Color opacity(double factor) const;
    bool isAdaptive() const { return !(light_ == dark_); }

    bool operator==(const Color&) const = default;

private:
    Color(Rgba light, Rgba dark) : light_(light), dark_(dark) {}
    Rgba light_;
    Rgba dark_;
};

// The kit's named colours, each made once on first use.
struct Palette {
    static const Color& onInk();
    static const Color& ink();
    static const Color& line();
    static const Color& surface();
    static const Color& fill();
    static const Color& raised();
    static const Color& shadow();
    static const Color& muted();
    static const Color& positive();
    static const Color& subtle();
    static const Color& track();
    static const Color& knob();
    static const Color& dim();
    static const Color& trackOn();
    static const Color& background();
    static const Color& secondary();
    static const Color& pressed();
    static const Color& glass();
    static const Color& warm();
    static const Color& cool();
    static const Color& scrim();
    static const Color& accentText();

    static const Color& accent();

    // Five palettes of generated cover art: two gradient colours, then two glow colours.
    using CoverPalette = std::array<Color, 4>;
    static const std::array<CoverPalette, 5>& covers();
};

}  // namespace brevanto
