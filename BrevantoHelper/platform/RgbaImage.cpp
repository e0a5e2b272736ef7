/*
 * Converts pictures between PNG bytes and packed 8-bit RGBA through libpng's simplified API, and
 * resamples them. Decoding checks the size from the header before it allocates any pixels. Scaling
 * works in three passes of thought: multiply colour by alpha, average bilinear samples, then
 * divide the averaged alpha back out. Failure shows as none from the PNG functions, but as an
 * image whose valid() is false from the scaler.
 */
#include "platform/RgbaImage.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brevanto {

std::optional<RgbaImage> decodePNG(const std::string& bytes, int maxEdge) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    if (image.width == 0 || image.height == 0 || image.width > static_cast<png_uint_32>(maxEdge) ||
        image.height > static_cast<png_uint_32>(maxEdge)) {
        // A successful begin leaves libpng holding read state, which finish_read would release;
        // leaving early has to release it here.
        png_image_free(&image);
        return std::nullopt;
    }
    // Must be set before PNG_IMAGE_SIZE is taken, which derives the byte count from the format: 4
    // bytes a pixel, so 10 x 10 needs 400.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> encodePNG(const RgbaImage& source) {
    if (!source.valid()) return std::nullopt;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(source.width);
    image.height = static_cast<png_uint_32>(source.height);
    image.format = PNG_FORMAT_RGBA;

    // The first call only measures the encoded size; the second writes into a buffer of that size
    // and updates `size` to the bytes written.
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, source.pixels.data(), 0, nullptr)) return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, source.pixels.data(), 0, nullptr)) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

RgbaImage scaledImage(const RgbaImage& image, int width, int height) {
    RgbaImage out;
    if (!image.valid() || width <= 0 || height <= 0) return out;
    out.width = width;
    out.height = height;
    out.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);

    // Premultiplied source samples, as floats.
    std::vector<float> pre(image.pixels.size());
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        // Colours are weighted by alpha as 0...1 while alpha itself stays 0...255: a red of 200 at
        // alpha 51 becomes 40.
        const float alpha = image.pixels[i + 3] / 255.0f;
        for (int c = 0; c < 3; ++c) pre[i + c] = image.pixels[i + c] * alpha;
        pre[i + 3] = image.pixels[i + 3];
    }
    auto at = [&](int x, int y, int c) {
        return pre[(static_cast<std::size_t>(y) * image.width + x) * 4 + c];
    };

    // When shrinking, average a few bilinear taps per output pixel so that fine lines survive.
    const int tapsX = std::max(1, static_cast<int>(std::ceil(static_cast<double>(image.width) / width)));
    // Shrinking 100 rows to 30 gives ceil(3.33) = 4 taps; enlarging gives 1.
    const int tapsY = std::max(1, static_cast<int>(std::ceil(static_cast<double>(image.height) / height)));
    const double scaleX = static_cast<double>(image.width) / width;
    const double scaleY = static_cast<double>(image.height) / height;

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float sum[4] = {0, 0, 0, 0};
            for (int ty = 0; ty < tapsY; ++ty) {
                for (int tx = 0; tx < tapsX; ++tx) {
                    // Taps sit at even steps inside the output pixel, and the -0.5 turns a
                    // position into an index between pixel centres. From 4 columns to 2, pixel 0
                    // samples at 0.25 * 2 - 0.5 = 0 and 0.75 * 2 - 0.5 = 1, so it averages columns
                    // 0 and 1. The clamp repeats the border pixels when a tap falls outside.
                    const double sx = std::clamp((x + (tx + 0.5) / tapsX) * scaleX - 0.5, 0.0, image.width - 1.0);
                    const double sy = std::clamp((y + (ty + 0.5) / tapsY) * scaleY - 0.5, 0.0, image.height - 1.0);
                    const int x0 = static_cast<int>(sx);
                    const int y0 = static_cast<int>(sy);
                    // On the last column x0 + 1 would lie outside the row, so the neighbour is the
                    // column itself.
                    const int x1 = std::min(x0 + 1, image.width - 1);
                    const int y1 = std::min(y0 + 1, image.height - 1);
                    const float fx = static_cast<float>(sx - x0);
                    const float fy = static_cast<float>(sy - y0);
                    for (int c = 0; c < 4; ++c) {
                        const float top = at(x0, y0, c) * (1 - fx) + at(x1, y0, c) * fx;
                        const float bottom = at(x0, y1, c) * (1 - fx) + at(x1, y1, c) * fx;
                        sum[c] += top * (1 - fy) + bottom * fy;
                    }
                }
            }
            const float taps = static_cast<float>(tapsX * tapsY);
            const float alpha = sum[3] / taps;
            auto* pixel = &out.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            pixel[3] = static_cast<std::uint8_t>(std::lround(std::clamp(alpha, 0.0f, 255.0f)));
            for (int c = 0; c < 3; ++c) {
                // Undoes the premultiplication: an opaque red of 200 averaged with a clear pixel
                // gives 100 at alpha 127.5, and 100 * 255 / 127.5 is 200 again. Zero alpha would
                // divide by zero, so such pixels become black.
                const float value = alpha > 0 ? (sum[c] / taps) * 255.0f / alpha : 0.0f;
                pixel[c] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 255.0f)));
            }
        }
    }
    return out;
}

}  // namespace brevanto
