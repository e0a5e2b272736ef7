#pragma once

#include <cstdint>
#include <string_view>

namespace brevanto {

// The arithmetic of the phone-side controls, apart from drawing.

// Clamped to 0...1, with NaN read as 0 (std::clamp would keep it).
double clampUnit(double value);

struct VolumeMath {
    // The control's height: the knob or 44, whichever is larger; 12 without a knob.
    static double height(double knob) { return knob > 0 ? (knob > 44 ? knob : 44) : 12; }
    // How far the knob travels: the width less the knob, at least 1.
    static double usableLength(double width, double knob);
    // The knob's left edge for a value.
    static double knobOffset(double value, double width, double knob);
    // The value a touch at `x` sets: its distance past half a knob over the usable length.
    static double valueAt(double x, double width, double knob);
    // The filled part reaches the knob's centre and is never shorter than the line is thick.
    static double fillWidth(double value, double width, double knob, double line);
    static constexpr double kStep = 0.05;
};

struct ProgressMath {
    // The fraction for a touch at `x` on a line `width` wide (the raw x on a line of 1 or less).
    static double seekFraction(double x, double width);
};

// Which colour of [muted, dim, track] dot `dot` takes while `phase` is bright.
int searchingDotColour(int dot, int phase);

// 32-bit FNV-1a over the bytes.
std::uint32_t fnv1a32(std::string_view bytes);
// The cover palette for a seed: "demo-N" with N a signed 64-bit decimal gives N mod count
// (never negative); anything else its FNV-1a hash mod count. 0 when count is not positive.
int paletteIndex(std::string_view seed, int count);

}  // namespace brevanto
