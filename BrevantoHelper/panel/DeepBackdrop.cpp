/*
 * Turns a mood into a lava-lamp description, and that description at a given time into a flat list
 * of floats. A constant table holds one row of colours and blobs for each mood, and the enum value
 * doubles as the row index. lamp() expands a row into a spec, and blobParameters() then moves,
 * resizes and recolours the spec's blobs for a time in seconds such as time() returns. Nothing is
 * kept between calls, so equal arguments give equal results.
 */
#include "panel/DeepBackdrop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace brevanto {
namespace {

// Colours are packed as 0xRRGGBB. The blob drifts between color and shift, while s and r are raw
// values that lamp() rescales into strength and radius.
struct BlobRow {
    std::uint32_t color;
    std::uint32_t shift;
    double s;
    double x;
    double y;
    double r;
};

struct MoodRow {
    std::string_view name;
    std::uint32_t top;
    std::uint32_t bottom;
    std::array<BlobRow, 5> blobs;
};

// In declaration order of Mood.
constexpr std::array<MoodRow, 7> kMoods{{
    {"sound", 0x161B26, 0x171A26,
     {{{0x7A3E48, 0x5C3A66, 0.75, 0.08, 0.06, 0.7},
       {0xC8A86A, 0x8A5A48, 0.22, 0.92, 0.04, 0.45},
       {0x2F5560, 0x2E4A70, 0.9, 0.95, 0.9, 0.8},
       {0x4A3670, 0x6A3A58, 0.9, 0.05, 0.92, 0.75},
       {0x24404A, 0x3A2E52, 0.5, 0.55, 0.55, 0.55}}}},
    {"mac", 0x171A24, 0x181A26,
     {{{0x2F5560, 0x2A4468, 0.75, 0.06, 0.06, 0.7},
       {0x4A3466, 0x6A3550, 0.65, 0.94, 0.08, 0.6},
       {0x7A3E48, 0x5A3A6A, 0.85, 0.95, 0.92, 0.8},
       {0x3A4A6A, 0x2F5560, 0.85, 0.06, 0.94, 0.75},
       {0x2C2A48, 0x24404A, 0.5, 0.5, 0.55, 0.55}}}},
    {"shortcuts", 0x141C22, 0x151C24,
     {{{0x1F5058, 0x2A4468, 0.75, 0.07, 0.06, 0.7},
       {0x6A3A48, 0x4A3466, 0.55, 0.93, 0.06, 0.55},
       {0x4A3A70, 0x6A3A58, 0.85, 0.94, 0.92, 0.8},
       {0x24505A, 0x1F5058, 0.85, 0.06, 0.94, 0.75},
       {0x263040, 0x3A2A55, 0.45, 0.5, 0.5, 0.55}}}},
    {"buttons", 0x171A26, 0x181A28,
     {{{0x4A3466, 0x2E3F66, 0.75, 0.07, 0.06, 0.7},
       {0x2F5560, 0x24505A, 0.55, 0.93, 0.06, 0.55},
       {0x6A3550, 0x4A3A70, 0.85, 0.94, 0.92, 0.8},
       {0x2E3F66, 0x4A2F66, 0.85, 0.06, 0.94, 0.75},
       {0x2A2A48, 0x24404A, 0.45, 0.5, 0.5, 0.55}}}},
    {"music", 0x161A24, 0x171A26,
     {{{0x5C2E4C, 0x3A2A66, 0.7, 0.08, 0.06, 0.7},
       {0x2E3F66, 0x1F4A50, 0.5, 0.92, 0.05, 0.55},
       {0x1F4A50, 0x2E3F66, 0.85, 0.94, 0.92, 0.8},
       {0x4A2F66, 0x5C2E4C, 0.85, 0.05, 0.94, 0.75},
       {0x2A2438, 0x24404A, 0.5, 0.5, 0.5, 0.55}}}},
    {"windows", 0x141922, 0x161A24,
     {{{0x1F4A5A, 0x2A3F6A, 0.75, 0.06, 0.06, 0.7},
       {0x6A4A3A, 0x5A3A50, 0.5, 0.94, 0.06, 0.55},
       {0x3A3A70, 0x4A3466, 0.85, 0.94, 0.92, 0.8},
       {0x2E4A44, 0x1F4A5A, 0.85, 0.06, 0.94, 0.75},
       {0x232C40, 0x2C2A48, 0.45, 0.5, 0.5, 0.55}}}},
    {"call", 0x141A22, 0x161A26,
     {{{0x1F5058, 0x24505A, 0.8, 0.07, 0.06, 0.7},
       {0x5A3A66, 0x6A3A58, 0.6, 0.93, 0.06, 0.6},
       {0x4A3470, 0x5A3466, 0.9, 0.94, 0.92, 0.8},
       {0x1F5058, 0x2A4A60, 0.9, 0.06, 0.94, 0.75},
       {0x1C2A36, 0x2C2A48, 0.4, 0.5, 0.5, 0.55}}}},
}};

// Base periods in seconds, handed out by blob index; the differing lengths keep neighbouring blobs
// out of step.
constexpr std::array<double, 7> kPeriods{12, 15, 10, 16, 11, 13, 14};

Rgb channels(std::uint32_t hex) {
    return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}

}  // namespace

std::optional<DeepBackdrop::Mood> DeepBackdrop::mood(std::string_view raw) {
    for (std::size_t i = 0; i < kMoods.size(); ++i) {
        // The cast holds only while the rows stay in enum order. The match is exact and
        // case-sensitive.
        if (kMoods[i].name == raw) return static_cast<Mood>(i);
    }
    return std::nullopt;
}

std::string_view DeepBackdrop::rawValue(Mood mood) { return kMoods[static_cast<std::size_t>(mood)].name; }

// Pushes each channel away from the mean by 1.3 for saturation, then brightens by 1.15. 0x7A3E48
// goes from about (0.48, 0.24, 0.28) to (0.60, 0.25, 0.31); the clamp catches channels pushed
// outside 0 to 1.
Rgb DeepBackdrop::boost(const Rgb& colour) {
    const double mean = (colour[0] + colour[1] + colour[2]) / 3;
    Rgb out{};
    for (std::size_t i = 0; i < 3; ++i) out[i] = std::clamp(((colour[i] - mean) * 1.3 + mean) * 1.15, 0.0, 1.0);
    return out;
}

LavaLampSpec DeepBackdrop::lamp(Mood mood) {
    const MoodRow& row = kMoods[static_cast<std::size_t>(mood)];
    // The background colours stay as listed; only blob colours are boosted.
    LavaLampSpec spec{channels(row.top), channels(row.bottom), {}};
    for (const BlobRow& blob : row.blobs) {
        // A row with r 0.7 and s 0.75 gives radius 0.635 and strength 1.8.
        spec.blobs.push_back(LavaBlob{blob.x, blob.y, blob.r * 0.45 + 0.32, boost(channels(blob.color)),
                                      boost(channels(blob.shift)), blob.s * 1.6 + 0.6});
    }
    return spec;
}

std::vector<float> LavaLamp::blobParameters(const std::vector<LavaBlob>& blobs, double time) {
    const double T = 2 * std::numbers::pi * time;
    std::vector<float> out;
    out.reserve(blobs.size() * 7);
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        const LavaBlob& blob = blobs[i];
        const double P = kPeriods[i % kPeriods.size()];
        // A phase offset per blob, so that blobs sharing a period after the index wraps still move
        // differently.
        const double a = 2.3 * static_cast<double>(i);
        const double X = blob.x + 0.26 * std::sin(T / P + a);
        // The factors 1.23, 0.87 and 1.5 stretch the base period, so position, size and colour do
        // not repeat together: blob 0 takes 12 s across, 14.76 s vertically, 10.44 s in radius and
        // 18 s in colour.
        const double Y = blob.y + 0.2 * std::cos(0.7 * a + T / (1.23 * P));
        const double R = blob.radius * (1 + 0.22 * std::sin(1.3 * a + T / (0.87 * P)));
        // Stays within 0 to 1, so the mix never overshoots either colour.
        const double k = 0.5 + 0.5 * std::sin(1.9 * a + T / (1.5 * P));
        // Seven floats per blob, in the order x, y, radius, red, green, blue, strength; a reader
        // of the list depends on this order.
        out.push_back(static_cast<float>(X));
        out.push_back(static_cast<float>(Y));
        out.push_back(static_cast<float>(R));
        for (std::size_t c = 0; c < 3; ++c)
            out.push_back(static_cast<float>(blob.color[c] + (blob.shift[c] - blob.color[c]) * k));
        out.push_back(static_cast<float>(blob.strength));
    }
    return out;
}

double LavaLamp::time(double referenceSeconds, bool reduceMotion) {
    // Reduced motion freezes the blobs in their time-zero pose. Otherwise the remainder keeps the
    // sine arguments small however large the reference is.
    return reduceMotion ? 0 : std::fmod(referenceSeconds, kWrap);
}

}  // namespace brevanto
