#pragma once

#include <QAbstractButton>

#include "controls/KitAccessible.h"

namespace brevanto {

// What the kit's buttons share: no keyboard focus (so no focus ring), read as a button that
// assistive technology can press, and, for those that ask, a hover flag kept for their own
// region of the widget.
class KitButton : public QAbstractButton, public KitAccessible {
public:
    bool hovered() const { return hovered_; }

    QAccessible::Role accessibleRole() const override { return QAccessible::Button; }
    QStringList accessibleActions() const override;
    void doAccessibleAction(const QString& name) override;

protected:
    explicit KitButton(QWidget* parent);

    // Keeps hovered() for the points that hoverRegionContains accepts.
    void trackHover();
    virtual bool hoverRegionContains(const QPointF& point) const { return rect().contains(point.toPoint()); }
    virtual void hoverChanged() {}

    bool event(QEvent* event) override;

private:
    void setHovered(bool hovered);

    bool hovered_ = false;
};

}  // namespace brevanto
