/*
 * Lets the user set a value from 0 to 1 by dragging or by accessibility steps. Both ways end in
 * write(), which clamps, stores, reports to the binding and repaints, while the owner's setValue()
 * only stores and repaints. A drag is bracketed by the editing callback: true before its first
 * value, false once it ends. The geometry methods derive each part from the current widget
 * rectangle, and painting uses them directly.
 */
#include "phone/VolumeSlider.h"

#include <QAccessibleActionInterface>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "phone/ControlMath.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {

VolumeSlider::VolumeSlider(double value, double knob, const Color& track, double line, const QString& label,
                           Binding binding, EditingChanged onEditingChanged, QWidget* parent)
    : QWidget(parent),
      value_(value),
      knob_(knob),
      track_(track),
      line_(line),
      binding_(std::move(binding)),
      onEditingChanged_(std::move(onEditingChanged)),
      dragAmount_(this, 0) {
    KitAccessible::install();
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(static_cast<int>(std::ceil(VolumeMath::height(knob_))));
    if (knob_ <= 0) {
        const double out = kBareOutset;
        // The area is worked out from the current rectangle on each call: a 200 by 12 widget gives
        // 232 by 44, starting at (-16, -16).
        touch_ = Overhang::touchAround(this, [this, out] { return QRectF(rect()).adjusted(-out, -out, out, out); });
    }
}

// Its overhang goes first: it must not follow a control that is half gone.
VolumeSlider::~VolumeSlider() { delete touch_.data(); }

// Does not call the binding, so an owner can pass a reported value straight back without a loop.
// The value is kept unclamped, and value() returns it as given.
void VolumeSlider::setValue(double value) {
    value_ = value;
    update();
}

QRectF VolumeSlider::controlRect() const { return QRectF(rect()); }

double VolumeSlider::usableLength() const { return VolumeMath::usableLength(controlRect().width(), knob_); }

// Inset by half a knob at each end, so a 200-wide control with a knob of 20 has a track from 10 to
// 190. A control narrower than its knob gets a track of zero width, not a negative one.
QRectF VolumeSlider::trackRect() const {
    const QRectF c = controlRect();
    return {c.left() + knob_ / 2, c.center().y() - line_ / 2, std::max(0.0, c.width() - knob_), line_};
}

// Starts at the control's left edge, not at the inset start of the track.
QRectF VolumeSlider::fillRect() const {
    const QRectF c = controlRect();
    return {c.left(), c.center().y() - line_ / 2, VolumeMath::fillWidth(value_, c.width(), knob_, line_), line_};
}

QRectF VolumeSlider::knobRect() const {
    const QRectF c = controlRect();
    return {c.left() + VolumeMath::knobOffset(value_, c.width(), knob_), c.center().y() - knob_ / 2, knob_, knob_};
}

QSize VolumeSlider::sizeHint() const { return {160, static_cast<int>(std::ceil(VolumeMath::height(knob_)))}; }

// Can shrink to the width of one knob, or to 0 without one.
QSize VolumeSlider::minimumSizeHint() const { return {static_cast<int>(std::ceil(knob_)), sizeHint().height()}; }

// The value is stored before the binding runs, so an owner that answers with setValue() has the
// last word. The binding is called even when the value has not changed.
void VolumeSlider::write(double value) {
    value_ = clampUnit(value);
    if (binding_) binding_(value_);
    update();
}

// Serves both the press and the moves: the first call opens the drag, and each call writes the
// value under the pointer. A press without movement therefore already sets the value.
void VolumeSlider::dragTo(double x) {
    if (!dragging_) {
        dragging_ = true;
        dragAmount_.animate(1, Curve::spring(0.15, 0.85));
        if (onEditingChanged_) onEditingChanged_(true);
    }
    write(VolumeMath::valueAt(x - controlRect().left(), controlRect().width(), knob_));
}

// Safe to call twice: the flag is cleared before the callback, so an owner that disables the
// slider from inside it does not get a second false.
void VolumeSlider::endDrag() {
    if (!dragging_) return;
    dragging_ = false;
    dragAmount_.animate(0, Curve::spring(0.15, 0.85));
    update();
    if (onEditingChanged_) onEditingChanged_(false);
}

void VolumeSlider::mousePressEvent(QMouseEvent* event) {
    if (!isEnabled() || event->button() != Qt::LeftButton) {
        // An ignored event is offered to the parent widget.
        event->ignore();
        return;
    }
    dragTo(event->position().x());
}

void VolumeSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        event->ignore();
        return;
    }
    dragTo(event->position().x());
}

void VolumeSlider::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a drag does not end it.
    if (!dragging_ || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    endDrag();
}

void VolumeSlider::changeEvent(QEvent* event) {
    // A slider disabled mid-drag ends the drag, so its owner is not left editing.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) endDrag();
    QWidget::changeEvent(event);
}

void VolumeSlider::increment() {
    // Clamps first, so an owner's value of 1.3 counts as 1 and a step down from it gives 0.95.
    // Near the end a step is cut short: 0.98 goes to 1.
    write(std::min(clampUnit(value_) + VolumeMath::kStep, 1.0));
    // Sent without a true before it, so the owner must accept a lone false as the end of a change.
    if (onEditingChanged_) onEditingChanged_(false);
}

void VolumeSlider::decrement() {
    write(std::max(clampUnit(value_) - VolumeMath::kStep, 0.0));
    if (onEditingChanged_) onEditingChanged_(false);
}

QString VolumeSlider::accessibleValue() const {
    const QLocale locale;
    // Rounds to whole percent: 0.456 reads as 46, with the locale's own digits and percent sign.
    return locale.toString(static_cast<qlonglong>(std::lround(clampUnit(value_) * 100))) + locale.percent();
}

QStringList VolumeSlider::accessibleActions() const {
    return {QAccessibleActionInterface::increaseAction(), QAccessibleActionInterface::decreaseAction()};
}

void VolumeSlider::doAccessibleAction(const QString& name) {
    // Names other than these two are ignored.
    if (name == QAccessibleActionInterface::increaseAction()) increment();
    if (name == QAccessibleActionInterface::decreaseAction()) decrement();
}

void VolumeSlider::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1 : 0.4);
    // Track, fill and knob are painted in this order, each covering the one before.
    painter.fillPath(capsulePath(trackRect()), toQColor(track_, appearance));
    if (!isEnabled()) return;  // the fill and the knob are fully transparent
    painter.fillPath(capsulePath(fillRect()), toQColor(Palette::ink(), appearance));
    if (knob_ <= 0) return;
    const QRectF knob = knobRect();
    const QPointF centre = knob.center();
    painter.translate(centre);
    // The scale is set before the shadow is drawn, so shadow and knob grow together: at a full
    // drag a knob of 20 is drawn 22.4 across.
    painter.scale(knobScale(), knobScale());
    painter.translate(-centre);
    drawCircleShadow(painter, knob, toQColor(Palette::shadow().opacity(0.9), appearance), 4, QPointF(0, 2));
    painter.setPen(Qt::NoPen);
    painter.setBrush(toQColor(Palette::knob(), appearance));
    painter.drawEllipse(knob);
}

}  // namespace brevanto
