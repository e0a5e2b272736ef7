#pragma once

#include <QPainter>
#include <QRectF>

#include "animation/WidgetAnimation.h"

namespace brevanto {

// The press feedback of a menu button: while pressed its content is scaled about its centre
// and faded, springing back on release.
class PressStyle {
public:
    // TileGiveStyle: 0.95, no fade, spring (0.25, 0.6).
    static PressStyle tileGive(QWidget* owner) { return PressStyle(owner, 0.95, 1, Curve::spring(0.25, 0.6)); }
    // MenuPress: 0.96 and opacity 0.85, spring (0.15, 0.85).
    static PressStyle menuPress(QWidget* owner) { return PressStyle(owner, 0.96, 0.85, Curve::spring(0.15, 0.85)); }

    void setPressed(bool pressed) { amount_.animate(pressed ? 1 : 0, curve_); }
    double scale() const { return 1 + (pressedScale_ - 1) * amount_.value(); }
    double opacity() const { return 1 + (pressedOpacity_ - 1) * amount_.value(); }
    // Applies the current scale about the centre of `rect` and the current opacity.
    void apply(QPainter& painter, const QRectF& rect) const {
        const QPointF centre = rect.center();
        painter.translate(centre);
        painter.scale(scale(), scale());
        painter.translate(-centre);
        painter.setOpacity(painter.opacity() * opacity());
    }

private:
    PressStyle(QWidget* owner, double scale, double opacity, Curve curve)
        : amount_(owner, 0), pressedScale_(scale), pressedOpacity_(opacity), curve_(curve) {}

    WidgetAnimation amount_;
    double pressedScale_;
    double pressedOpacity_;
    Curve curve_;
};

}  // namespace brevanto
