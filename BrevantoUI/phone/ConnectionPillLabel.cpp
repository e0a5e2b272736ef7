/*
 * Paints a name beside a dot on a glass capsule. sizeHint() gives the width the whole name needs
 * and shownName() cuts the name to the width the widget really has. Both count the same paddings,
 * dot and spacing that paintEvent() uses as offsets, so a change to one needs the others.
 */
#include "phone/ConnectionPillLabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "phone/GlassCapsule.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {

ConnectionPillLabel::ConnectionPillLabel(const QString& name, double height, QWidget* parent)
    : QWidget(parent), name_(name), height_(height) {
    setAccessibleName(name);
    setFont(toQFont(TextStyle::body13()));
    setFixedHeight(static_cast<int>(std::ceil(height)));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ConnectionPillLabel::setName(const QString& name) {
    name_ = name;
    setAccessibleName(name);
    // The wanted width follows the name, so the layout must ask again; update() covers the case
    // where the size stays the same.
    updateGeometry();
    update();
}

QSize ConnectionPillLabel::sizeHint() const {
    const double text = QFontMetricsF(toQFont(TextStyle::body13())).horizontalAdvance(name_);
    // The fixed parts take 28 + 6 + 7 = 41, so a name 100.2 wide asks for 142.
    return {static_cast<int>(std::ceil(2 * kPadding + kDot + kSpacing + text)), static_cast<int>(std::ceil(height_))};
}

QString ConnectionPillLabel::shownName() const {
    // A pill 120 wide leaves 79 for the name, and one under 41 leaves 0.
    return fitLine(name_, TextStyle::body13(), std::max(0.0, width() - 2 * kPadding - kDot - kSpacing), 1).text;
}

void ConnectionPillLabel::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF pill(rect());
    drawGlassCapsule(painter, pill, appearance);
    const double y = pill.center().y();
    painter.setPen(Qt::NoPen);
    painter.setBrush(toQColor(Palette::positive(), appearance));
    painter.drawEllipse(QRectF(kPadding, y - kDot / 2, kDot, kDot));
    painter.setFont(toQFont(TextStyle::body13()));
    painter.setPen(toQColor(Palette::ink(), appearance));
    const double x = kPadding + kDot + kSpacing;
    painter.drawText(QRectF(x, 0, std::max(0.0, pill.width() - x - kPadding), pill.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownName());
}

}  // namespace brevanto
