#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <string>
#include <string_view>

#include "style/Palette.h"
#include "style/TextStyle.h"

class QWidget;

namespace brevanto {

QColor toQColor(const Rgba& colour);
QColor toQColor(const Color& colour, Appearance appearance);

// The font of a style: its family at its size in logical pixels (one point is one pixel),
// its weight and its letter spacing.
QFont toQFont(const TextStyle& style);
// Sets the widget's font, tracking included.
void applyTextStyle(QWidget& widget, const TextStyle& style);

inline QString qtext(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace brevanto
