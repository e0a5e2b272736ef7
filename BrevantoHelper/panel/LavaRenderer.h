#pragma once

#include <QImage>
#include <QSize>

#include "panel/DeepBackdrop.h"

namespace brevanto {

// The lamp's pixels, drawn on the processor: a vertical blend from the top colour to the
// bottom one, plus each blob's colour weighted by its strength and a Gaussian of the distance
// from its centre over its radius (distances in units of the shorter side), then a fixed
// dither of at most half of 4/255 so the soft gradients do not band. The Gaussians are
// separable, so each costs one row and one column of exponentials rather than one per pixel.
class LavaRenderer {
public:
    // How much of a blob's weighted colour reaches its centre.
    static constexpr double kIntensity = 0.16;
    // The Gaussian's sharpness: exp(-kFalloff * (d / R)^2).
    static constexpr double kFalloff = 2.2;
    static constexpr double kDither = 4.0 / 255;

    // An opaque image of `size` pixels at the lamp's `time`.
    static QImage render(const LavaLampSpec& lamp, double time, QSize size);
    // The ground alone at row `y` of `height`, without dither or blobs.
    static Rgb ground(const LavaLampSpec& lamp, int y, int height);
    // The dither added at pixel (x, y), within ±kDither / 2.
    static double dither(int x, int y);
};

}  // namespace brevanto
