#pragma once

#include <functional>

#include "animation/WidgetAnimation.h"
#include "controls/KitButton.h"
#include "icons/Icon.h"

namespace brevanto {

// An icon that shows an on state, `size` square with a round hit area. The chip look puts the
// icon on a 32-point disc that fills with ink when on; the plain look tints the icon and
// shows an accent dot under it when on. The label is for accessibility only.
class ToggleIconButton : public KitButton {
public:
    ToggleIconButton(Icon icon, bool isOn, const QString& label, double size, bool chip, std::function<void()> action,
                     QWidget* parent = nullptr);

    void setOn(bool on);
    bool isOn() const { return on_; }
    double buttonSize() const { return size_; }
    bool isChip() const { return chip_; }

    // The plain look's dot: how far it sits above the bottom edge, and where.
    static double dotLift(double size) { return std::max(size / 2 - 19, 2.0); }
    QRectF dotRect() const;
    // The dot's opacity: 1 when on, 0 when off; it keeps its place either way.
    double dotOpacity() const { return on_ ? 1 : 0; }
    // The chip look: the disc, and how far it has filled (0 to 1) on the frame clock.
    QRectF chipRect() const;
    double onAmount() const { return amount_.value(); }

    QSize sizeHint() const override;

    void accessibleState(QAccessible::State& state) const override;

    static constexpr double kChip = 32;
    static constexpr double kDot = 5;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    Icon icon_;
    bool on_;
    double size_;
    bool chip_;
    std::function<void()> action_;
    WidgetAnimation amount_;
};

}  // namespace brevanto
