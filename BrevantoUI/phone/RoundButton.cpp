#include "phone/RoundButton.h"

#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "icons/IconPath.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {

Color RoundButtonStyle::labelColour(Kind kind) { return kind == Kind::ink ? Palette::onInk() : Palette::ink(); }

Color RoundButtonStyle::fillColour(Kind kind) {
    switch (kind) {
    case Kind::surface:
        return Palette::surface();
    case Kind::raised:
        return Palette::raised();
    case Kind::ink:
        return Palette::ink();
    case Kind::fill:
        return Palette::fill();
    }
    return Palette::surface();
}

std::optional<Color> RoundButtonStyle::shadowColour(Kind kind, double size) {
    if (size > 44 && (kind == Kind::raised || kind == Kind::ink)) return Palette::shadow().opacity(0.75);
    return std::nullopt;
}

RoundButton::RoundButton(Icon icon, double iconSize, RoundButtonStyle style, const QString& label, QWidget* parent)
    : KitButton(parent), icon_(icon), iconSize_(iconSize), style_(style), pressed_(this, 0) {
    setAccessibleName(label);
    const QSize hint = sizeHint();
    setFixedSize(hint);
    connect(this, &QAbstractButton::pressed, this, [this] { pressed_.animate(1, Curve::spring(0.15, 0.85)); });
    connect(this, &QAbstractButton::released, this, [this] { pressed_.animate(0, Curve::spring(0.15, 0.85)); });
}

QMarginsF RoundButton::shadowMargins() const {
    if (!castsShadow()) return {};
    const double r = RoundButtonStyle::kShadowRadius;
    return {r, r, r, r + RoundButtonStyle::kShadowOffset};
}

QRectF RoundButton::circleRect() const {
    const QMarginsF m = shadowMargins();
    return {m.left(), m.top(), style_.size, style_.size};
}

QSize RoundButton::sizeHint() const {
    const QMarginsF m = shadowMargins();
    return {static_cast<int>(std::ceil(style_.size + m.left() + m.right())),
            static_cast<int>(std::ceil(style_.size + m.top() + m.bottom()))};
}

double RoundButton::currentScale() const { return 1 + (RoundButtonStyle::kPressedScale - 1) * pressed_.value(); }

double RoundButton::currentOpacity() const {
    if (!isEnabled()) return RoundButtonStyle::opacity(false, isDown());
    return 1 + (RoundButtonStyle::opacity(true, true) - 1) * pressed_.value();
}

bool RoundButton::hitButton(const QPoint& pos) const {
    const QRectF circle = circleRect();
    const QPointF d = QPointF(pos) + QPointF(0.5, 0.5) - circle.center();
    return std::hypot(d.x(), d.y()) <= circle.width() / 2;
}

void RoundButton::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = circleRect();
    const QPointF centre = circle.center();
    painter.translate(centre);
    painter.scale(currentScale(), currentScale());
    painter.translate(-centre);
    painter.setOpacity(currentOpacity());
    if (auto shadow = RoundButtonStyle::shadowColour(style_.kind, style_.size))
        drawCircleShadow(painter, circle, toQColor(*shadow, appearance), RoundButtonStyle::kShadowRadius,
                         QPointF(0, RoundButtonStyle::kShadowOffset));
    painter.setPen(Qt::NoPen);
    painter.setBrush(toQColor(RoundButtonStyle::fillColour(style_.kind), appearance));
    painter.drawEllipse(circle);
    const QRectF iconRect(centre.x() - iconSize_ / 2, centre.y() - iconSize_ / 2, iconSize_, iconSize_);
    drawIcon(painter, icon_, iconRect, toQColor(RoundButtonStyle::labelColour(style_.kind), appearance));
}

}  // namespace brevanto
