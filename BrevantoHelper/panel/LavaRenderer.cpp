#include "panel/LavaRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace brevanto {

Rgb LavaRenderer::ground(const LavaLampSpec& lamp, int y, int height) {
    const double f = height > 1 ? static_cast<double>(y) / (height - 1) : 0;
    Rgb out{};
    for (std::size_t c = 0; c < 3; ++c) out[c] = lamp.top[c] + (lamp.bottom[c] - lamp.top[c]) * f;
    return out;
}

namespace {

// The hash behind `dither`, as a fraction in [0, 1); kept branch-free so a row of it vectorises.
inline float ditherUnit(std::uint32_t x, std::uint32_t y) {
    std::uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<float>(h & 0xFFFFFF) * (1.0f / 0x1000000);
}

}  // namespace

double LavaRenderer::dither(int x, int y) {
    // The same pixel always gets the same offset.
    return (ditherUnit(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) - 0.5) * kDither;
}

QImage LavaRenderer::render(const LavaLampSpec& lamp, double time, QSize size) {
    const int w = std::max(1, size.width());
    const int h = std::max(1, size.height());
    QImage image(w, h, QImage::Format_RGB32);

    const std::vector<float> params = LavaLamp::blobParameters(lamp.blobs, time);
    const std::size_t count = params.size() / 7;
    const double unit = std::min(w, h);

    // Per blob: its weighted colour and its Gaussian along each axis. Single precision is ample
    // for 8-bit channels and lets the per-pixel loops below run four or eight pixels at a time.
    std::vector<std::array<float, 3>> weighted(count);
    std::vector<float> gx(count * w);
    std::vector<float> gy(count * h);
    for (std::size_t b = 0; b < count; ++b) {
        const float* p = &params[b * 7];
        const double X = p[0], Y = p[1], R = std::max(1e-6, static_cast<double>(p[2]));
        for (std::size_t c = 0; c < 3; ++c) weighted[b][c] = static_cast<float>(p[3 + c] * p[6] * kIntensity);
        for (int x = 0; x < w; ++x) {
            const double d = ((x + 0.5) / w - X) * w / unit / R;
            gx[b * w + x] = static_cast<float>(std::exp(-kFalloff * d * d));
        }
        for (int y = 0; y < h; ++y) {
            const double d = ((y + 0.5) / h - Y) * h / unit / R;
            gy[b * h + y] = static_cast<float>(std::exp(-kFalloff * d * d));
        }
    }

    // One row at a time, channel by channel: the ground, each blob's column weight times its row
    // of Gaussians, then the dither, and the byte rounded by adding a half (the value is never
    // negative after the clamp, where that equals rounding to nearest).
    std::vector<float> red(w), green(w), blue(w);
    const float ditherScale = static_cast<float>(kDither);
    for (int y = 0; y < h; ++y) {
        const Rgb base = ground(lamp, y, h);
        std::fill(red.begin(), red.end(), static_cast<float>(base[0]));
        std::fill(green.begin(), green.end(), static_cast<float>(base[1]));
        std::fill(blue.begin(), blue.end(), static_cast<float>(base[2]));
        for (std::size_t b = 0; b < count; ++b) {
            const float column = gy[b * h + y];
            const float wr = weighted[b][0] * column, wg = weighted[b][1] * column, wb = weighted[b][2] * column;
            const float* row = &gx[b * w];
            for (int x = 0; x < w; ++x) {
                red[x] += wr * row[x];
                green[x] += wg * row[x];
                blue[x] += wb * row[x];
            }
        }
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const auto uy = static_cast<std::uint32_t>(y);
        for (int x = 0; x < w; ++x) {
            const float n = (ditherUnit(static_cast<std::uint32_t>(x), uy) - 0.5f) * ditherScale;
            auto byte = [n](float v) {
                return static_cast<std::uint32_t>(std::clamp(v + n, 0.0f, 1.0f) * 255.0f + 0.5f);
            };
            line[x] = 0xFF000000u | byte(red[x]) << 16 | byte(green[x]) << 8 | byte(blue[x]);
        }
    }
    return image;
}

}  // namespace brevanto
