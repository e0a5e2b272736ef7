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

double LavaRenderer::dither(int x, int y) {
    // A small integer hash of the position: the same pixel always gets the same offset.
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x8DA6B343u ^ static_cast<std::uint32_t>(y) * 0xD8163841u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    const double unit = (h & 0xFFFFFF) / static_cast<double>(0x1000000);
    return (unit - 0.5) * kDither;
}

QImage LavaRenderer::render(const LavaLampSpec& lamp, double time, QSize size) {
    const int w = std::max(1, size.width());
    const int h = std::max(1, size.height());
    QImage image(w, h, QImage::Format_RGB32);

    const std::vector<float> params = LavaLamp::blobParameters(lamp.blobs, time);
    const std::size_t count = params.size() / 7;
    const double unit = std::min(w, h);

    // Per blob: its weighted colour and its Gaussian along each axis.
    std::vector<std::array<double, 3>> weighted(count);
    std::vector<std::vector<double>> gx(count, std::vector<double>(w));
    std::vector<std::vector<double>> gy(count, std::vector<double>(h));
    for (std::size_t b = 0; b < count; ++b) {
        const float* p = &params[b * 7];
        const double X = p[0], Y = p[1], R = std::max(1e-6, static_cast<double>(p[2]));
        for (std::size_t c = 0; c < 3; ++c) weighted[b][c] = p[3 + c] * p[6] * kIntensity;
        for (int x = 0; x < w; ++x) {
            const double d = ((x + 0.5) / w - X) * w / unit / R;
            gx[b][x] = std::exp(-kFalloff * d * d);
        }
        for (int y = 0; y < h; ++y) {
            const double d = ((y + 0.5) / h - Y) * h / unit / R;
            gy[b][y] = std::exp(-kFalloff * d * d);
        }
    }

    for (int y = 0; y < h; ++y) {
        const Rgb base = ground(lamp, y, h);
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            double r = base[0], g = base[1], bl = base[2];
            for (std::size_t b = 0; b < count; ++b) {
                const double weight = gx[b][x] * gy[b][y];
                r += weighted[b][0] * weight;
                g += weighted[b][1] * weight;
                bl += weighted[b][2] * weight;
            }
            const double n = dither(x, y);
            auto byte = [n](double v) { return static_cast<int>(std::lround(std::clamp(v + n, 0.0, 1.0) * 255)); };
            line[x] = qRgb(byte(r), byte(g), byte(bl));
        }
    }
    return image;
}

}  // namespace brevanto
