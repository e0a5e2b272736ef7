#include "phone/GlassCapsule.h"

#include <QPainter>

#include "controls/Painting.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {

void drawGlassCapsule(QPainter& painter, const QRectF& rect, Appearance appearance) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(capsulePath(rect), toQColor(Palette::glass(), appearance));
    painter.restore();
}

GlassCapsule::GlassCapsule(QWidget* parent) : QWidget(parent) {}

void GlassCapsule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawGlassCapsule(painter, QRectF(rect()), appearanceOf(this));
}

CardBackground::CardBackground(const Color& fill, QMargins padding, double radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {
    setContentsMargins(padding);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void CardBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(QRectF(rect()), radius_), toQColor(fill_, appearanceOf(this)));
}

}  // namespace brevanto
