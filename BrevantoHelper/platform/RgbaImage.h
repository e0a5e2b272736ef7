#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

// A picture as rows of pixels, 4 samples of 8 bits each (red, green, blue, alpha; not
// premultiplied), top row first.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4

    bool valid() const {
        return width > 0 && height > 0 && pixels.size() == static_cast<std::size_t>(width) * height * 4;
    }
};

// PNG through libpng. Decoding turns every colour type and depth into 8-bit RGBA and refuses
// pictures larger than `maxEdge` on a side; encoding writes 8-bit RGBA.
std::optional<RgbaImage> decodePNG(const std::string& bytes, int maxEdge = 4096);
std::optional<std::string> encodePNG(const RgbaImage& image);

// `image` resampled to width x height with bilinear filtering on premultiplied samples, so
// transparent pixels do not bleed their colour into the edges.
RgbaImage scaledImage(const RgbaImage& image, int width, int height);

}  // namespace brevanto
