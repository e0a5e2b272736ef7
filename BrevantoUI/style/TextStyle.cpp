/*
 * Builds the kit's type styles as plain values. Fixed-size presets are shared statics returned by
 * reference, while the styles that take a size are made afresh on each call. Deriving a style
 * copies it, so a shared preset is not altered.
 */
#include "style/TextStyle.h"

namespace brevanto {
namespace {

constexpr const char* kGeist = "Geist";
constexpr const char* kGeistMono = "Geist Mono";
constexpr const char* kOutfit = "Outfit";

}  // namespace

// Only the size changes. trackingEm is relative to it, so title(20).scaled(2) goes from -0.4 to
// -0.8 points of tracking.
TextStyle TextStyle::scaled(double by) const {
    TextStyle copy = *this;
    copy.size *= by;
    return copy;
}

TextStyle TextStyle::withWeight(FontWeight other) const {
    TextStyle copy = *this;
    copy.weight = other;
    return copy;
}

// The initialiser is positional and must follow the field order of TextStyle: family, size,
// weight, tracking, role. Presets have no extra tracking.
#define BREVANTO_PRESET(name, size, weight, role)                                              \
    const TextStyle& TextStyle::name() {                                                       \
        static const TextStyle style{kGeist, size, FontWeight::weight, 0, TextRole::role};     \
        return style;                                                                          \
    }

BREVANTO_PRESET(body15, 15, regular, body)
BREVANTO_PRESET(body15Medium, 15, medium, body)
BREVANTO_PRESET(body16, 16, regular, body)
BREVANTO_PRESET(body14, 14, regular, callout)
BREVANTO_PRESET(body14Medium, 14, medium, callout)
BREVANTO_PRESET(body13, 13, regular, footnote)
BREVANTO_PRESET(body13Medium, 13, medium, footnote)
BREVANTO_PRESET(caption12, 12, regular, caption)
BREVANTO_PRESET(caption12Medium, 12, medium, footnote)
BREVANTO_PRESET(headline16, 16, medium, headline)

#undef BREVANTO_PRESET

TextStyle TextStyle::mono(double size) {
    // The bound is strict: a size of 20 still gets footnote, 21 gets title.
    return {kGeistMono, size, FontWeight::regular, 0, size > 20 ? TextRole::title : TextRole::footnote};
}

TextStyle TextStyle::code(double size) { return {kGeistMono, size, FontWeight::regular, 0.06, TextRole::largeTitle}; }

TextStyle TextStyle::display(double size) { return {kOutfit, size, FontWeight::light, -0.035, TextRole::largeTitle}; }

TextStyle TextStyle::title(double size) { return {kOutfit, size, FontWeight::light, -0.02, TextRole::title}; }

}  // namespace brevanto
