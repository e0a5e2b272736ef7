/*
 * Chooses the tray icon's colour by comparing luminance. A foreground from the tray wins outright;
 * otherwise inkFor weighs both inks against the background, which backgroundFrom can supply from
 * an image in the form choose accepts.
 */
#include "panel/TrayInk.h"

#include <QImage>
#include <algorithm>
#include <array>
#include <cmath>

#include "style/Palette.h"
#include "style/QtStyle.h"

namespace brevanto::tray {
namespace {

double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

}  // namespace

double luminance(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // Larger over smaller makes the argument order irrelevant, and 0.05 keeps the divisor above
    // zero: white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor darkInk() { return toQColor(Palette::ink(), Appearance::aqua); }

QColor lightInk() { return toQColor(Palette::ink(), Appearance::darkAqua); }

QColor inkFor(const QColor& background) {
    // The comparison is strict, so a tie goes to the light ink, as in choose's last resort.
    return contrast(darkInk(), background) > contrast(lightInk(), background) ? darkInk() : lightInk();
}

std::optional<QColor> backgroundFrom(const QImage& iconArea) {
    if (iconArea.isNull() || iconArea.width() < 1 || iconArea.height() < 1) return std::nullopt;
    const int right = iconArea.width() - 1;
    const int bottom = iconArea.height() - 1;
    // In an image one pixel wide or high some corners are the same pixel, which does no harm.
    std::array<QColor, 4> corners{iconArea.pixelColor(0, 0), iconArea.pixelColor(right, 0),
                                  iconArea.pixelColor(0, bottom), iconArea.pixelColor(right, bottom)};
    std::sort(corners.begin(), corners.end(),
              [](const QColor& a, const QColor& b) { return luminance(a) < luminance(b); });
    // Of four, the lower middle: one odd corner either way cannot move it far.
    QColor picked = corners[1];
    picked.setAlpha(255);
    return picked;
}

QColor choose(const std::optional<QColor>& trayForeground, const std::optional<QColor>& trayBackground) {
    // An invalid colour counts as none and falls through to the next source.
    if (trayForeground && trayForeground->isValid()) {
        QColor ink = *trayForeground;
        ink.setAlpha(255);
        return ink;
    }
    if (trayBackground && trayBackground->isValid()) return inkFor(*trayBackground);
    return lightInk();
}

}  // namespace brevanto::tray
