/*
 * Draws an icon button in a chip or a plain look and runs a callback when clicked. Nothing here
 * flips the on state on a click; it changes through setOn(), so the owner decides what a click
 * means. The chip look paints from the animated amount, the plain look straight from the on flag.
 */
#include "phone/ToggleIconButton.h"

#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "icons/IconPath.h"
#include "style/Environment.h"
#include "style/Palette.h"
#include "style/QtStyle.h"

namespace brevanto {

// The amount starts at its end value, so a button created on appears filled without animating in.
ToggleIconButton::ToggleIconButton(Icon icon, bool isOn, const QString& label, double size, bool chip,
                                   std::function<void()> action, QWidget* parent)
    : KitButton(parent),
      icon_(icon),
      on_(isOn),
      size_(size),
      chip_(chip),
      action_(std::move(action)),
      amount_(this, isOn ? 1 : 0) {
    setAccessibleName(label);
    setFixedSize(sizeHint());
    connect(this, &QAbstractButton::clicked, this, [this] {
        // An empty action is allowed; the click then does nothing here.
        if (action_) action_();
    });
}

void ToggleIconButton::setOn(bool on) {
    // Setting the same state again leaves a running animation undisturbed.
    if (on == on_) return;
    on_ = on;
    // Only the chip animates its change; the plain look has no animation of its own.
    if (chip_)
        amount_.animate(on ? 1 : 0, Curve::spring(0.2, 0.85));
    else
        amount_.set(on ? 1 : 0);
    // The plain look reads the flag itself for its tint and dot, so the change needs a repaint of
    // its own.
    update();
}

QSize ToggleIconButton::sizeHint() const {
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

QRectF ToggleIconButton::dotRect() const {
    // At size 44 the lift is 22 - 19 = 3, so the dot's top is at 44 - 3 - 5 = 36. At size 40 the
    // lift would be 1 and is held at 2, giving 33.
    return {size_ / 2 - kDot / 2, size_ - dotLift(size_) - kDot, kDot, kDot};
}

QRectF ToggleIconButton::chipRect() const { return {size_ / 2 - kChip / 2, size_ / 2 - kChip / 2, kChip, kChip}; }

bool ToggleIconButton::hitButton(const QPoint& pos) const {
    // The hit circle spans the whole button, not just the chip's disc, and is measured from the
    // pixel's centre.
    const QPointF d = QPointF(pos) + QPointF(0.5, 0.5) - QPointF(size_ / 2, size_ / 2);
    return std::hypot(d.x(), d.y()) <= size_ / 2;
}

void ToggleIconButton::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1 : 0.4);
    const QColor ink = toQColor(Palette::ink(), appearance);
    // Keeps the mixing factor within 0 to 1 even if the spring runs past its target.
    const double t = std::clamp(amount_.value(), 0.0, 1.0);
    if (chip_) {
        const QRectF disc = chipRect();
        painter.setPen(Qt::NoPen);
        // Disc and icon change in opposite directions: the disc goes from faint to full ink while
        // the icon goes from ink to the colour meant for ink.
        painter.setBrush(mixColour(toQColor(Palette::ink().opacity(0.12), appearance), ink, t));
        painter.drawEllipse(disc);
        const QRectF iconRect(disc.center().x() - 8, disc.center().y() - 8, 16, 16);
        drawIcon(painter, icon_, iconRect, mixColour(ink, toQColor(Palette::onInk(), appearance), t));
        return;
    }
    const QRectF iconRect(size_ / 2 - 10, size_ / 2 - 10, 20, 20);
    drawIcon(painter, icon_, iconRect, on_ ? ink : toQColor(Palette::muted(), appearance));
    // Multiplied, not replaced, so a disabled button that is on keeps its dot at 0.4, and one that
    // is off has a dot at 0.
    painter.setOpacity(painter.opacity() * dotOpacity());
    painter.setPen(Qt::NoPen);
    painter.setBrush(toQColor(Palette::accent(), appearance));
    painter.drawEllipse(dotRect());
}

// While off, the state is left as it was passed in.
void ToggleIconButton::accessibleState(QAccessible::State& state) const {
    if (on_) {
        state.selectable = true;
        state.selected = true;
    }
}

}  // namespace brevanto
