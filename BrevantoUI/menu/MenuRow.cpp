/*
 * Feeds button presses into the press feedback and confines clicks to the row inside the outset.
 */
#include "menu/MenuRow.h"

namespace brevanto {

MenuRow::MenuRow(QMargins outset, QWidget* parent) : KitButton(parent), outset_(outset) {
    trackHover();
    setContentsMargins(outset);
    connect(this, &QAbstractButton::pressed, this, [this] { press_.setPressed(true); });
    connect(this, &QAbstractButton::released, this, [this] { press_.setPressed(false); });
}

QRectF MenuRow::rowRect() const { return QRectF(rect()).marginsRemoved(QMarginsF(outset_)); }

// Tests the pixel's centre: with a left outset of 10, x = 9 misses and x = 10 hits.
bool MenuRow::hitButton(const QPoint& pos) const { return rowRect().contains(QPointF(pos) + QPointF(0.5, 0.5)); }

}  // namespace brevanto
