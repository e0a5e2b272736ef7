/*
 * Sends the accessible press through the normal click path and reduces Qt's hover events to one
 * flag that notifies and repaints only on a change.
 */
#include "controls/KitButton.h"

#include <QAccessibleActionInterface>
#include <QHoverEvent>

namespace brevanto {

KitButton::KitButton(QWidget* parent) : QAbstractButton(parent) {
    KitAccessible::install();
    setFocusPolicy(Qt::NoFocus);
}

QStringList KitButton::accessibleActions() const { return {QAccessibleActionInterface::pressAction()}; }

void KitButton::doAccessibleAction(const QString& name) {
    if (name == QAccessibleActionInterface::pressAction() && isEnabled()) click();
}

void KitButton::trackHover() { setAttribute(Qt::WA_Hover); }

bool KitButton::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        // Moves are tested as well as the entry, because the accepted region can be smaller than
        // the widget.
        setHovered(hoverRegionContains(static_cast<QHoverEvent*>(event)->position()));
        break;
    case QEvent::HoverLeave:
        setHovered(false);
        break;
    default:
        break;
    }
    return QAbstractButton::event(event);
}

void KitButton::setHovered(bool hovered) {
    // Moves arrive in numbers; hoverChanged() should run once per crossing.
    if (hovered == hovered_) return;
    hovered_ = hovered;
    hoverChanged();
    update();
}

}  // namespace brevanto
