/*
 * Draws a circular icon button that shrinks and fades while held, and paints its shadow on a
 * separate overhang beyond the widget's bounds. One press amount, sent towards 1 on press and back
 * to 0 on release, gives both the scale and the opacity. The button's paint and the shadow's paint
 * read the same two values, so they move together. The button's repaint leads: when it finds a
 * changed scale or opacity, it asks the overhang to update.
 */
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
    // Reached only by a value outside the four kinds, which then gets the surface colour.
    return Palette::surface();
}

// An empty result is also what castsShadow() tests, so a change to this rule decides both whether
// the overhang is created and whether it paints.
std::optional<Color> RoundButtonStyle::shadowColour(Kind kind, double size) {
    if (size > 44 && (kind == Kind::raised || kind == Kind::ink)) return Palette::shadow().opacity(0.75);
    return std::nullopt;
}

RoundButton::RoundButton(Icon icon, double iconSize, RoundButtonStyle style, const QString& label, QWidget* parent)
    : KitButton(parent), icon_(icon), iconSize_(iconSize), style_(style), pressed_(this, 0) {
    setAccessibleName(label);
    // Inside the constructor this call reaches this class's own sizeHint(), which reads style_;
    // the initialiser list has already set it.
    setFixedSize(sizeHint());
    connect(this, &QAbstractButton::pressed, this, [this] { pressed_.animate(1, Curve::spring(0.15, 0.85)); });
    connect(this, &QAbstractButton::released, this, [this] { pressed_.animate(0, Curve::spring(0.15, 0.85)); });
    if (castsShadow()) {
        // The shadow's reach: its blur all round, and its offset below.
        const double r = RoundButtonStyle::kShadowRadius;
        // For a size of 56 the area runs from -11 to 67 across and from -11 to 76 down: 11 of blur
        // on each side, plus 9 of offset at the bottom.
        shadow_ = Overhang::paintBelow(
            this, [this, r] { return circleRect().adjusted(-r, -r, r, r + RoundButtonStyle::kShadowOffset); },
            [this](QPainter& painter) { paintShadow(painter); });
    }
}

// Its overhang goes first: it must not follow a control that is half gone.
RoundButton::~RoundButton() { delete shadow_.data(); }

// Uses the exact size while the widget's side is rounded up: 50.5 gives a 51-pixel widget with a
// 50.5 circle set against its top left corner.
QRectF RoundButton::circleRect() const { return {0, 0, style_.size, style_.size}; }

QSize RoundButton::sizeHint() const {
    const int side = static_cast<int>(std::ceil(style_.size));
    return {side, side};
}

// Linear in the press amount: 0.5 gives 1 - 0.04 * 0.5 = 0.98. The amount is not clamped here.
double RoundButton::currentScale() const { return 1 + (RoundButtonStyle::kPressedScale - 1) * pressed_.value(); }

// A disabled button takes 0.4 at once, whatever the press animation is doing. An enabled one fades
// with it: an amount of 0.5 gives 0.925.
double RoundButton::currentOpacity() const {
    if (!isEnabled()) return RoundButtonStyle::opacity(false, isDown());
    return 1 + (RoundButtonStyle::opacity(true, true) - 1) * pressed_.value();
}

bool RoundButton::hitButton(const QPoint& pos) const {
    const QRectF circle = circleRect();
    // Measures from the pixel's centre, not its corner, so opposite edges behave alike. At size
    // 44, pixel (0, 21) is about 21.5 from the centre and hits; the corner (0, 0) is about 30.4
    // away and misses.
    const QPointF d = QPointF(pos) + QPointF(0.5, 0.5) - circle.center();
    return std::hypot(d.x(), d.y()) <= circle.width() / 2;
}

void RoundButton::paintShadow(QPainter& painter) const {
    const auto shadow = RoundButtonStyle::shadowColour(style_.kind, style_.size);
    if (!shadow) return;
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = circleRect();
    const QPointF centre = circle.center();
    painter.translate(centre);
    painter.scale(currentScale(), currentScale());
    painter.translate(-centre);
    painter.setOpacity(currentOpacity());
    drawCircleShadow(painter, circle, toQColor(*shadow, appearanceOf(this)), RoundButtonStyle::kShadowRadius,
                     QPointF(0, RoundButtonStyle::kShadowOffset));
}

void RoundButton::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    const double scale = currentScale();
    const double opacity = currentOpacity();
    // The shadow follows the press; asked only on a change, since its repaint repaints this.
    if (shadow_ != nullptr && (scale != shadowScale_ || opacity != shadowOpacity_)) {
        // Stored before the request, so the repaint that comes back finds equal values and asks no
        // more.
        shadowScale_ = scale;
        shadowOpacity_ = opacity;
        shadow_->update();
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = circleRect();
    const QPointF centre = circle.center();
    // Moving the centre to the origin and back makes the scale act about the centre; scaling alone
    // would pull the circle towards the top left corner.
    painter.translate(centre);
    painter.scale(scale, scale);
    painter.translate(-centre);
    painter.setOpacity(opacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(toQColor(RoundButtonStyle::fillColour(style_.kind), appearance));
    painter.drawEllipse(circle);
    const QRectF iconRect(centre.x() - iconSize_ / 2, centre.y() - iconSize_ / 2, iconSize_, iconSize_);
    drawIcon(painter, icon_, iconRect, toQColor(RoundButtonStyle::labelColour(style_.kind), appearance));
}

}  // namespace brevanto
