/*
 * Bridges the kit's plain colour and text values to Qt's types. An adaptive colour is resolved for
 * one appearance first, so the QColor no longer follows appearance changes.
 */
#include "style/QtStyle.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace brevanto {

QColor toQColor(const Rgba& colour) {
    // Color::opacity() can push alpha above 1, so channels are limited to the range fromRgbF()
    // expects.
    auto channel = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    return QColor::fromRgbF(channel(colour.red), channel(colour.green), channel(colour.blue), channel(colour.alpha));
}

QColor toQColor(const Color& colour, Appearance appearance) { return toQColor(colour.resolve(appearance)); }

QFont toQFont(const TextStyle& style) {
    QFont font(QString::fromStdString(style.family));
    // Qt sizes fonts in whole pixels; a scaled style rounds to the nearest.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(style.size))));
    // The enum's values, 300 to 500, are those of Qt 6's own weight scale.
    font.setWeight(static_cast<QFont::Weight>(static_cast<int>(style.weight)));
    font.setLetterSpacing(QFont::AbsoluteSpacing, style.tracking());
    return font;
}

void applyTextStyle(QWidget& widget, const TextStyle& style) { widget.setFont(toQFont(style)); }

}  // namespace brevanto
