/*
 * Paints the two backgrounds used on the phone side, a glass capsule and a plain rounded card. The
 * capsule is built in layers: the glass colour, a vertical sheen, then a gradient edge, with
 * GlassFinish supplying the colours for the appearance. drawGlassCapsule() is a free function so
 * that other widgets can paint the same glass under their own content.
 */
#include "phone/GlassCapsule.h"

#include <QLinearGradient>
#include <QPainter>

#include "controls/Painting.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {

GlassFinish GlassFinish::of(Appearance appearance) {
    if (appearance == Appearance::darkAqua)
        return {QColor(255, 255, 255, 26), QColor(255, 255, 255, 0), QColor(255, 255, 255, 84), QColor(255, 255, 255, 20)};
    return {QColor(255, 255, 255, 110), QColor(255, 255, 255, 0), QColor(255, 255, 255, 230), QColor(0, 0, 0, 22)};
}

void drawGlassCapsule(QPainter& painter, const QRectF& rect, Appearance appearance) {
    // Paired with restore() at the end, so the pen, brush and render hint set here do not carry
    // over into what the caller draws next.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = capsulePath(rect);
    painter.fillPath(shape, toQColor(Palette::glass(), appearance));
    const GlassFinish finish = GlassFinish::of(appearance);
    QLinearGradient sheen(rect.topLeft(), rect.bottomLeft());
    sheen.setColorAt(0, finish.sheenTop);
    sheen.setColorAt(1, finish.sheenBottom);
    painter.fillPath(shape, sheen);
    QLinearGradient edge(rect.topLeft(), rect.bottomLeft());
    edge.setColorAt(0, finish.edgeTop);
    edge.setColorAt(1, finish.edgeBottom);
    painter.setPen(QPen(QBrush(edge), kGlassEdge));
    painter.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so moving the path in by half the pen width, 0.5, keeps the
    // whole line inside the shape. On the outer path, half of it would fall outside the rectangle.
    const double in = kGlassEdge / 2;
    painter.drawPath(capsulePath(rect.adjusted(in, in, -in, -in)));
    painter.restore();
}

GlassCapsule::GlassCapsule(QWidget* parent) : QWidget(parent) {}

void GlassCapsule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawGlassCapsule(painter, QRectF(rect()), appearanceOf(this));
}

CardBackground::CardBackground(const Color& fill, QMargins padding, double radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {
    // The margins hold the layout's children in, while paintEvent() fills the full rect(), padding
    // included.
    setContentsMargins(padding);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void CardBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(QRectF(rect()), radius_), toQColor(fill_, appearanceOf(this)));
}

}  // namespace brevanto
