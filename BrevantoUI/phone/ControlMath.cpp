/*
 * Converts between positions and values for the phone-side controls and picks a stable palette for
 * a seed. The volume functions share usableLength(), which keeps drawing and touch on one scale,
 * and both touch conversions end in clampUnit(). It holds no state, so results depend on the
 * arguments alone.
 */
#include "phone/ControlMath.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace brevanto {

double clampUnit(double value) {
    if (std::isnan(value)) return 0;
    return std::clamp(value, 0.0, 1.0);
}

// The floor of 1 keeps valueAt() from dividing by zero when the knob is as wide as the control.
double VolumeMath::usableLength(double width, double knob) { return std::max(width - knob, 1.0); }

double VolumeMath::knobOffset(double value, double width, double knob) {
    return clampUnit(value) * usableLength(width, knob);
}

double VolumeMath::valueAt(double x, double width, double knob) {
    // Undoes knobOffset() as seen from the knob's centre: with width 200 and knob 20, value 0.5
    // puts the left edge at 90 and the centre at 100, and (100 - 10) / 180 is 0.5 again.
    return clampUnit((x - knob / 2) / usableLength(width, knob));
}

double VolumeMath::fillWidth(double value, double width, double knob, double line) {
    return std::max(knob / 2 + knobOffset(value, width, knob), line);
}

double ProgressMath::seekFraction(double x, double width) { return clampUnit(width > 1 ? x / width : x); }

// In C++ the remainder takes the sign of the dividend, so 3 is added before the second one: dot 0
// in phase 1 gives -1, then 2.
int searchingDotColour(int dot, int phase) { return ((dot - phase) % 3 + 3) % 3; }

std::uint32_t fnv1a32(std::string_view bytes) {
    std::uint32_t hash = 0x811C9DC5u;
    for (char c : bytes) {
        // Without the cast, a byte above 0x7F would be sign-extended where char is signed and
        // change the upper bits too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

int paletteIndex(std::string_view seed, int count) {
    if (count <= 0) return 0;
    constexpr std::string_view prefix = "demo-";
    if (seed.starts_with(prefix)) {
        std::string_view digits = seed.substr(prefix.size());
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::uint64_t magnitude = 0;
        const char* end = digits.data() + digits.size();
        // Within a signed 64-bit integer: up to 2^63 - 1, or 2^63 below zero.
        const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
        if (allDigits) {
            const auto result = std::from_chars(digits.data(), end, magnitude);
            if (result.ec == std::errc() && result.ptr == end && magnitude <= limit) {
                const auto c = static_cast<std::uint64_t>(count);
                const std::uint64_t r = magnitude % c;
                // Gives the mathematical modulus for negatives: "demo--7" with 5 palettes has
                // remainder 2 and yields 3. A remainder of 0 is kept, since c - 0 would be one
                // past the last index.
                return static_cast<int>(negative && r != 0 ? c - r : r);
            }
        }
    }
    // Seeds with the prefix also land here when the rest is not a plain number or is out of range;
    // the hash then covers the whole seed, prefix included.
    return static_cast<int>(fnv1a32(seed) % static_cast<std::uint32_t>(count));
}

}  // namespace brevanto
