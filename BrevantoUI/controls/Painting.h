#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRectF>
#include <QString>

#include "style/TextStyle.h"

class QPainter;

namespace brevanto {

// The colour a fraction `t` of the way from `a` to `b`, alpha included.
QColor mixColour(const QColor& a, const QColor& b, double t);

// A rounded rectangle whose corners are half its shorter side.
QPainterPath capsulePath(const QRectF& rect);
QPainterPath roundedPath(const QRectF& rect, double radius);

// Strokes `path` with a line of `width` that lies inside the shape's edge: the shape is
// shrunk by half the width first, so the line never makes it larger.
void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& colour, double width);

// A soft drop shadow under a circle: `colour` fading out over `radius` beyond the edge.
void drawCircleShadow(QPainter& painter, const QRectF& circle, const QColor& colour, double radius, QPointF offset);

// One line of text in a style, shrunk down to `minimumScale` of its size to fit `width`,
// then cut with an ellipsis.
struct FittedLine {
    QFont font;
    QString text;
    double scale = 1;
};
FittedLine fitLine(const QString& text, const TextStyle& style, double width, double minimumScale);

// Text wrapped at `width` into at most `maxLines` lines, shrunk down to `minimumScale` of its
// size to fit them, the last line cut with an ellipsis when it still does not.
struct FittedBlock {
    QFont font;
    QStringList lines;
    double lineHeight = 0;
    double scale = 1;
    double height() const { return lineHeight * lines.size(); }
};
FittedBlock fitBlock(const QString& text, const TextStyle& style, double width, int maxLines, double minimumScale);

}  // namespace brevanto
