/*
 * Holds the drawing and text-fitting helpers that controls share. The shape helpers build paths,
 * strokes and shadows from plain rectangles, and those that change the painter's state restore it.
 * The fitting helpers try whole-pixel font sizes from large to small, return the first that fits,
 * and at the smallest size cut the text with an ellipsis. The font they return is the one
 * measured, so callers should draw with it.
 */
#include "controls/Painting.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRadialGradient>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "style/QtStyle.h"

namespace brevanto {
namespace {

// The whole-pixel sizes from the style's own down to `minimumScale` of it, largest first.
std::vector<int> sizesDown(const TextStyle& style, double minimumScale) {
    const int full = std::max(1, static_cast<int>(std::lround(style.size)));
    // Size 13 with a scale of 0.8 gives 10.4, rounded up to 11, so the sizes are 13, 12 and 11.
    // The small subtraction keeps floating-point noise from pushing a whole result up by a pixel.
    const int smallest = std::max(1, static_cast<int>(std::ceil(style.size * minimumScale - 1e-9)));
    std::vector<int> sizes;
    for (int px = full; px >= smallest; --px) sizes.push_back(px);
    // Happens when rounding crosses over: size 12.4 at scale 1 has full 12 but smallest 13.
    // Callers use back(), so the list must not be empty.
    if (sizes.empty()) sizes.push_back(full);
    return sizes;
}

QFont fontAt(const TextStyle& style, int px) { return toQFont(style.scaled(px / style.size)); }

QStringList wrap(const QString& text, const QFont& font, double width) {
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    // A single word wider than the line is broken inside the word instead of running over.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides how much text the line takes, so it must be set before the line's
        // start and length are read.
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

}  // namespace

// t is not clamped here; callers keep it between 0 and 1.
QColor mixColour(const QColor& a, const QColor& b, double t) {
    auto lerp = [t](float x, float y) { return x + (y - x) * static_cast<float>(t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                            lerp(a.alphaF(), b.alphaF()));
}

QPainterPath capsulePath(const QRectF& rect) {
    const double radius = std::min(rect.width(), rect.height()) / 2;
    return roundedPath(rect, radius);
}

QPainterPath roundedPath(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& colour, double width) {
    // A pen is centred on its path, so the path moves in by half the width. For width 2 and radius
    // 8 it is inset by 1 with radius 7, and the stroke's outer edge lies on the rectangle with
    // radius 8.
    const QRectF inset = rect.adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.save();
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(roundedPath(inset, std::max(0.0, radius - width / 2)));
    painter.restore();
}

void drawCircleShadow(QPainter& painter, const QRectF& circle, const QColor& colour, double radius, QPointF offset) {
    if (colour.alpha() == 0 || radius <= 0) return;
    const double r = circle.width() / 2;
    const QPointF centre = circle.center() + offset;
    QRadialGradient gradient(centre, r + radius);
    QColor clear = colour;
    clear.setAlpha(0);
    // Full colour up to r - radius, then a fade to nothing at r + radius. A 16-wide circle with
    // radius 1.5 is solid to 6.5 and clear at 9.5, so the stop is 6.5 / 9.5, about 0.68. The limit
    // at 0 covers a blur larger than the circle, as gradient stops must lie in 0 to 1.
    const double edge = std::max(0.0, (r - radius) / (r + radius));
    gradient.setColorAt(0, colour);
    gradient.setColorAt(edge, colour);
    gradient.setColorAt(1, clear);
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(centre, r + radius, r + radius);
    painter.restore();
}

FittedLine fitLine(const QString& text, const TextStyle& style, double width, double minimumScale) {
    const auto sizes = sizesDown(style, minimumScale);
    for (int px : sizes) {
        const QFont font = fontAt(style, px);
        if (QFontMetricsF(font).horizontalAdvance(text) <= width) return {font, text, px / style.size};
    }
    const QFont font = fontAt(style, sizes.back());
    return {font, QFontMetricsF(font).elidedText(text, Qt::ElideRight, std::max(0.0, width)), sizes.back() / style.size};
}

// Wraps afresh at each size, since a smaller font changes where the lines break.
FittedBlock fitBlock(const QString& text, const TextStyle& style, double width, int maxLines, double minimumScale) {
    const auto sizes = sizesDown(style, minimumScale);
    for (int px : sizes) {
        const QFont font = fontAt(style, px);
        const QStringList lines = wrap(text, font, width);
        if (lines.size() <= maxLines) return {font, lines, QFontMetricsF(font).lineSpacing(), px / style.size};
    }
    const QFont font = fontAt(style, sizes.back());
    QStringList lines = wrap(text, font, width);
    // Everything past the last allowed line joins it, cut to the width.
    QStringList kept = lines.mid(0, maxLines - 1);
    // With five lines and maxLines 3, the first two stay and lines three to five are joined and
    // cut. With maxLines 1 the whole text is joined.
    const QString rest = lines.mid(maxLines - 1).join(' ');
    kept << QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
    return {font, kept, QFontMetricsF(font).lineSpacing(), sizes.back() / style.size};
}

}  // namespace brevanto
