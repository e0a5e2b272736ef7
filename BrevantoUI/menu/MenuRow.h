#pragma once

#include <QMargins>

#include "animation/WidgetAnimation.h"
#include "controls/KitButton.h"
#include "menu/PressStyle.h"

namespace brevanto {

// What the panel's buttons share: a hover flag for the row's own region, a hover highlight
// that may reach beyond the row, and the MenuPress feedback. The widget is the row plus
// `outset` on its sides; only the row itself takes clicks and hover.
class MenuRow : public KitButton {
public:
    // The row itself in widget coordinates.
    QRectF rowRect() const;
    const PressStyle& press() const { return press_; }

protected:
    MenuRow(QMargins outset, QWidget* parent);

    bool hoverRegionContains(const QPointF& point) const override { return rowRect().contains(point); }
    bool hitButton(const QPoint& pos) const override;

    QMargins outset_;

private:
    PressStyle press_ = PressStyle::menuPress(this);
};

}  // namespace brevanto
