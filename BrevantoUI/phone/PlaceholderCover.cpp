#include "phone/PlaceholderCover.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include "phone/ControlMath.h"
#include "style/Environment.h"
#include "style/Palette.h"
#include "style/QtStyle.h"

namespace brevanto {

PlaceholderCover::PlaceholderCover(std::string seed, QWidget* parent) : QWidget(parent), seed_(std::move(seed)) {
    KitAccessible::install();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void PlaceholderCover::setSeed(std::string seed) {
    seed_ = std::move(seed);
    update();
}

int PlaceholderCover::palette() const { return paletteIndex(seed_, static_cast<int>(Palette::covers().size())); }

// The palette is used as an index without a check, so it must lie within Palette::covers();
// palette() takes its modulus from that same list.
void PlaceholderCover::paint(QPainter& painter, const QRectF& rect, int palette) {
    const auto& colours = Palette::covers()[static_cast<std::size_t>(palette)];
    // The cover colours are fixed; the appearance does not matter.
    auto colour = [&colours](int i) { return toQColor(colours[static_cast<std::size_t>(i)], Appearance::aqua); };
    // In a rectangle 200 by 100 at the origin, the gradient runs from (50, 7) to (150, 93).
    QLinearGradient base(point(rect, 0.25, 0.07), point(rect, 0.75, 0.93));
    base.setColorAt(0, colour(0));
    base.setColorAt(1, colour(1));
    painter.fillRect(rect, base);
    for (const auto& [glow, c] : {std::pair{firstGlow(rect), colour(2)}, std::pair{secondGlow(rect), colour(3)}}) {
        QRadialGradient gradient(glow.centre, glow.radius);
        // The outer stop is the same colour at alpha 0. A gradient repeats its last stop beyond
        // the radius, so filling the whole rectangle leaves the base as it was there.
        QColor clear = c;
        clear.setAlpha(0);
        gradient.setColorAt(0, c);
        gradient.setColorAt(1, clear);
        painter.fillRect(rect, gradient);
    }
}

void PlaceholderCover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), palette());
}

}  // namespace brevanto
