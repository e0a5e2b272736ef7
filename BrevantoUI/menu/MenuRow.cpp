#include "menu/MenuRow.h"

#include <QAccessibleActionInterface>
#include <QHoverEvent>

namespace brevanto {

MenuRow::MenuRow(QMargins outset, QWidget* parent) : QAbstractButton(parent), outset_(outset) {
    KitAccessible::install();
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    setContentsMargins(outset);
    connect(this, &QAbstractButton::pressed, this, [this] { press_.setPressed(true); });
    connect(this, &QAbstractButton::released, this, [this] { press_.setPressed(false); });
}

QRectF MenuRow::rowRect() const { return QRectF(rect()).marginsRemoved(QMarginsF(outset_)); }

bool MenuRow::hitButton(const QPoint& pos) const { return rowRect().contains(QPointF(pos) + QPointF(0.5, 0.5)); }

bool MenuRow::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        setHovered(rowRect().contains(static_cast<QHoverEvent*>(event)->position()));
        break;
    case QEvent::HoverLeave:
        setHovered(false);
        break;
    default:
        break;
    }
    return QAbstractButton::event(event);
}

void MenuRow::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    hoverChanged();
    update();
}

QStringList MenuRow::accessibleActions() const { return {QAccessibleActionInterface::pressAction()}; }

void MenuRow::doAccessibleAction(const QString& name) {
    if (name == QAccessibleActionInterface::pressAction() && isEnabled()) click();
}

}  // namespace brevanto
