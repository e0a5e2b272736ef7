#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevanto::testing {

struct Rgb {
    std::uint8_t r, g, b;
};

// A picture painted by `paint(x, y)`.
using Painter = std::function<Rgb(int x, int y)>;

// Quadrants: top left red, top right green, bottom left blue, bottom right white.
Rgb quadrants(int x, int y, int width, int height);

// A baseline JPEG (quality 95), with an EXIF segment holding `orientation` when given.
std::string makeJpeg(int width, int height, const Painter& paint, std::optional<int> orientation = std::nullopt,
                     bool bigEndianExif = true);
// A CMYK JPEG of one colour, the way Adobe writes it (inverted inks).
std::string makeCmykJpeg(int width, int height, std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k);
// An RGBA PNG; `alpha` gives each pixel's opacity.
std::string makePng(int width, int height, const Painter& paint,
                    const std::function<std::uint8_t(int, int)>& alpha = nullptr);

// A decoded JPEG.
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const;
};
std::optional<Decoded> decodeJpeg(const std::string& bytes);

// The EXIF APP1 payload with one orientation entry.
std::string exifSegment(int orientation, bool bigEndian);

}  // namespace brevanto::testing
