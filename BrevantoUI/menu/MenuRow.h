#pragma once

#include <QAbstractButton>
#include <QMargins>

#include "animation/WidgetAnimation.h"
#include "controls/KitAccessible.h"
#include "menu/PressStyle.h"

namespace brevanto {

// What the panel's buttons share: a hover flag for the row's own region, a hover highlight
// that may reach beyond the row, and the MenuPress feedback. The widget is the row plus
// `outset` on its sides; only the row itself takes clicks and hover.
class MenuRow : public QAbstractButton, public KitAccessible {
public:
    // The row itself in widget coordinates.
    QRectF rowRect() const;
    bool hovered() const { return hovered_; }
    const PressStyle& press() const { return press_; }

    QAccessible::Role accessibleRole() const override { return QAccessible::Button; }
    QStringList accessibleActions() const override;
    void doAccessibleAction(const QString& name) override;

protected:
    MenuRow(QMargins outset, QWidget* parent);

    virtual void hoverChanged() {}
    bool event(QEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

    QMargins outset_;

private:
    void setHovered(bool hovered);

    bool hovered_ = false;
    PressStyle press_ = PressStyle::menuPress(this);
};

}  // namespace brevanto
