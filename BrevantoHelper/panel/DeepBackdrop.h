#pragma once

// The panel's moving background: a ground of two colours under five drifting, breathing
// blobs, chosen by mood from fixed tables. The numbers here are the whole animation; the
// renderer only turns them into pixels.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace brevanto {

using Rgb = std::array<double, 3>;

struct LavaBlob {
    double x = 0;       // resting centre, fractions of the width and height
    double y = 0;
    double radius = 0;  // fraction of the shorter side
    Rgb color{};
    Rgb shift{};        // the other end of the colour swing
    double strength = 0;
};

struct LavaLampSpec {
    Rgb top{};
    Rgb bottom{};
    std::vector<LavaBlob> blobs;
};

class DeepBackdrop {
public:
    enum class Mood { sound, mac, shortcuts, buttons, music, windows, call };

    // The mood whose name is exactly `raw`.
    static std::optional<Mood> mood(std::string_view raw);
    static std::string_view rawValue(Mood mood);

    static LavaLampSpec lamp(Mood mood);
    // Spreads the channels 30 % away from their mean and brightens by 15 %, clamped to 0...1.
    static Rgb boost(const Rgb& colour);
};

class LavaLamp {
public:
    // Seconds between frames at most 30 per second.
    static constexpr double kFrameInterval = 1.0 / 30;
    // Seconds after which the clock wraps.
    static constexpr double kWrap = 100000;

    // Seven floats per blob: X, Y, R, red, green, blue, strength at `time` seconds.
    static std::vector<float> blobParameters(const std::vector<LavaBlob>& blobs, double time);
    // The lamp's time for a moment given as seconds since 2001-01-01: 0 under reduce motion.
    static double time(double referenceSeconds, bool reduceMotion);
};

}  // namespace brevanto
