/*
 * Keeps a helper widget beside a control, either to paint under it or to take the mouse around it.
 * An event filter on the control calls follow(), which brings parent, geometry, mask, stacking and
 * visibility into line again. follow() also sets origin_, which painting and mouse forwarding use
 * to change between the two coordinate systems.
 */
#include "controls/Overhang.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>

namespace brevanto {

// Starts without a parent; follow() puts it under the control's parent, which then owns it.
Overhang::Overhang(QWidget* control, Area area, Role role, Paint paint)
    : QWidget(nullptr), control_(control), area_(std::move(area)), role_(role), paint_(std::move(paint)) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    if (role_ == Role::paintBelow) setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
    control_->installEventFilter(this);
    // Goes with its control, whichever of the two its parent deletes first.
    connect(control_, &QObject::destroyed, this, [this] {
        control_ = nullptr;
        deleteLater();
    });
    follow();
}

Overhang* Overhang::paintBelow(QWidget* control, Area area, Paint paint) {
    return new Overhang(control, std::move(area), Role::paintBelow, std::move(paint));
}

Overhang* Overhang::touchAround(QWidget* control, Area area) {
    return new Overhang(control, std::move(area), Role::touchAround, {});
}

void Overhang::follow() {
    // The restacking below can send the control a ZOrderChange, which comes back here through the
    // event filter.
    if (control_ == nullptr || following_) return;
    following_ = true;
    QWidget* parent = control_->parentWidget();
    if (parent != parentWidget()) setParent(parent);  // hides it
    // Rounded outwards to whole pixels. For a control at (100, 50) and an area from (-10, -10),
    // the box starts at (90, 40) and origin_ is (10, 10).
    const QRect box = area_().translated(control_->pos()).toAlignedRect();
    origin_ = QPointF(control_->pos() - box.topLeft());
    bool shown = parent != nullptr && control_->isVisible() && !box.isEmpty();
    if (parent != nullptr) {
        setGeometry(box);
        if (role_ == Role::touchAround) {
            // Only the band outside the control: the control takes its own presses.
            const QRegion band = QRegion(rect()) - QRegion(QRect(origin_.toPoint(), control_->size()));
            shown = shown && !band.isEmpty();
            if (!band.isEmpty()) setMask(band);
        }
        // stackUnder works between siblings, so the parent is set first. A touch area goes
        // directly under the control, then the control goes under it, which leaves the two
        // adjacent with the touch area on top.
        stackUnder(control_);
        if (role_ == Role::touchAround) control_->stackUnder(this);
    }
    setVisible(shown);
    update();
    following_ = false;
}

bool Overhang::eventFilter(QObject* watched, QEvent* event) {
    if (watched == control_) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        case QEvent::ZOrderChange:
            follow();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Overhang::paintEvent(QPaintEvent*) {
    if (!paint_ || control_ == nullptr) return;
    QPainter painter(this);
    painter.translate(origin_);
    paint_(painter);
}

void Overhang::forward(QMouseEvent* event) {
    // An ignored mouse event goes on to the parent widget, as if the overhang were not there.
    if (control_ == nullptr || !control_->isEnabled()) {
        event->ignore();
        return;
    }
    // With origin_ at (10, 10), a press at (5, 12) here reaches the control as (-5, 2), outside
    // its rectangle, so the control must accept such points.
    const QPointF at = event->position() - origin_;
    QMouseEvent handed(event->type(), at, event->globalPosition(), event->button(), event->buttons(), event->modifiers(),
                       event->pointingDevice());
    QApplication::sendEvent(control_, &handed);
    event->setAccepted(handed.isAccepted());
}

void Overhang::mousePressEvent(QMouseEvent* event) { forward(event); }

void Overhang::mouseMoveEvent(QMouseEvent* event) { forward(event); }

void Overhang::mouseReleaseEvent(QMouseEvent* event) { forward(event); }

void Overhang::mouseDoubleClickEvent(QMouseEvent* event) { forward(event); }

}  // namespace brevanto
