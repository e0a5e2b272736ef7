/*
 * Turns hex constants into colours that carry a light and a dark value side by side. A fixed
 * colour stores the same value twice, so drawing code can call resolve() on either kind without
 * asking which it has. The named colours sit in function-local statics behind accessors that
 * return references, so they are built on first call and callers share one instance.
 */
#include "style/Palette.h"

namespace brevanto {

Rgba Rgba::hex(std::uint32_t hex, double alpha) {
    // Each byte is shifted down, masked and divided by 255: 0xFF5A36 gives red 1.0, green 90/255 ≈
    // 0.353 and blue 54/255 ≈ 0.212. Alpha is stored as given, without clamping.
    return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, alpha};
}

// dark_ copies light_, which works because light_ is declared first in the class and members are
// initialised in that order.
Color::Color(std::uint32_t hex, double opacity) : light_(Rgba::hex(hex, opacity)), dark_(light_) {}

Color Color::adaptive(std::uint32_t light, std::uint32_t dark, double lightOpacity, double darkOpacity) {
    return Color(Rgba::hex(light, lightOpacity), Rgba::hex(dark, darkOpacity));
}

Rgba Color::resolve(Appearance appearance) const {
    return appearance == Appearance::darkAqua ? dark_ : light_;
}

Color Color::opacity(double factor) const {
    Rgba light = light_;
    Rgba dark = dark_;
    light.alpha *= factor;
    dark.alpha *= factor;
    return Color(light, dark);
}

// The variadic part lets a row leave out its opacities, which then take adaptive()'s default of 1.
#define BREVANTO_ADAPTIVE(name, ...)                          \
    const Color& Palette::name() {                            \
        static const Color colour = Color::adaptive(__VA_ARGS__); \
        return colour;                                        \
    }

//                 name        light     dark      light α  dark α
BREVANTO_ADAPTIVE(onInk,      0xFFFFFF, 0x151514)
BREVANTO_ADAPTIVE(ink,        0x111111, 0xECEAE4)
BREVANTO_ADAPTIVE(line,       0x111111, 0xECEAE4, 0.16, 0.2)
BREVANTO_ADAPTIVE(surface,    0xF7F6F3, 0x1E1E1C)
BREVANTO_ADAPTIVE(fill,       0xECEBE7, 0x2E2E2B)
BREVANTO_ADAPTIVE(raised,     0xFFFFFF, 0x282826)
BREVANTO_ADAPTIVE(shadow,     0x111111, 0x000000, 0.3, 0.65)
BREVANTO_ADAPTIVE(muted,      0x64635E, 0xA2A19C)
BREVANTO_ADAPTIVE(positive,   0x0E8F87, 0x2BB3A9)
BREVANTO_ADAPTIVE(subtle,     0x55554F, 0xC9C7C0)
BREVANTO_ADAPTIVE(track,      0xD3D1CB, 0x3A3A38)
BREVANTO_ADAPTIVE(knob,       0xFFFFFF, 0xECEAE4)
BREVANTO_ADAPTIVE(dim,        0xA3A29C, 0x6E6D68)
BREVANTO_ADAPTIVE(trackOn,    0x111111, 0x8A8984)
BREVANTO_ADAPTIVE(background, 0xECEBE7, 0x151514)
BREVANTO_ADAPTIVE(secondary,  0x5D5C57, 0xAEADA8)
BREVANTO_ADAPTIVE(pressed,    0xE6E4DF, 0x2E2E2B)
BREVANTO_ADAPTIVE(glass,      0xFAF9F7, 0x282826, 0.78, 0.82)
BREVANTO_ADAPTIVE(warm,       0xE8D9C8, 0x4A3E36)
BREVANTO_ADAPTIVE(cool,       0xD6DBDA, 0x2B3138)
BREVANTO_ADAPTIVE(scrim,      0xFFFFFF, 0x151514, 0.55, 0.55)
BREVANTO_ADAPTIVE(accentText, 0xBA4127, 0xFF6645)

#undef BREVANTO_ADAPTIVE

const Color& Palette::accent() {
    static const Color colour(0xFF5A36, 1);
    return colour;
}

const std::array<Palette::CoverPalette, 5>& Palette::covers() {
    // Color's hex constructor is explicit, so each entry has to be spelled out; bare numbers would
    // not compile.
    static const std::array<CoverPalette, 5> palettes{{
        {Color(0x1E2533), Color(0x0F131B), Color(0x7A3E48), Color(0x2F5560)},
        {Color(0x2A1A26), Color(0x120C12), Color(0x6A2E4C), Color(0x3E2F5C)},
        {Color(0x162329), Color(0x0B1215), Color(0x2F6066), Color(0x4A3466)},
        {Color(0x1F1B30), Color(0x0E0C18), Color(0x4A3466), Color(0x24404A)},
        {Color(0x1C1E2A), Color(0x0D0E14), Color(0x5C3A58), Color(0x2F4E5A)},
    }};
    return palettes;
}

}  // namespace brevanto
