#pragma once

#include <functional>

#include "animation/WidgetAnimation.h"
#include "controls/KitButton.h"
#include "style/Palette.h"
#include "style/TextStyle.h"

namespace brevanto {

// How a switch looks: a capsule track `width` by `height` with a round knob. On the lava
// backdrop it is monochrome ink without a knob shadow.
struct BrevantoToggleStyle {
    double width = 38;
    double height = 22;
    bool onLava = false;

    Color trackColour(bool on) const;
    Color knobColour(bool on) const;
    Color knobShadowColour() const;

    // The knob inside the switch's own rectangle: height − 6 across, 3 points from the edges,
    // at the trailing end when on.
    QRectF knobRect(double onFraction) const;

    static constexpr double kSpacing = 12;
    static constexpr double kPadding = 3;
};

// A row of a label, a flexible gap and a switch; a click anywhere on it asks for the other
// state. It stores nothing of its own when its owner takes the change: the owner decides and
// sets the state it holds, so a refused change leaves the switch as it was.
class BrevantoToggle : public KitButton {
public:
    // Called with the state that a click asks for.
    using Setter = std::function<void(bool)>;

    BrevantoToggle(const QString& label, BrevantoToggleStyle style, QWidget* parent = nullptr);

    bool isOn() const { return on_; }
    // Shows `on`, sliding the knob on the frame clock.
    void setOn(bool on);
    // Without a setter a click flips the switch itself.
    void setSetter(Setter setter) { setter_ = std::move(setter); }
    void setLabelStyle(const TextStyle& style, const Color& colour);

    const BrevantoToggleStyle& toggleStyle() const { return style_; }
    // The switch and its knob in widget coordinates; the knob where it is drawn now.
    QRectF switchRect() const;
    QRectF knobRect() const;
    double onFraction() const { return knob_.value(); }

    QSize sizeHint() const override;

    QAccessible::Role accessibleRole() const override { return QAccessible::CheckBox; }
    QString accessibleValue() const override { return on_ ? QStringLiteral("1") : QStringLiteral("0"); }
    void accessibleState(QAccessible::State& state) const override;
    QStringList accessibleActions() const override;
    void doAccessibleAction(const QString& name) override;

    static Curve animation() { return Curve::spring(0.2, 0.85); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    void requestFlip();

    BrevantoToggleStyle style_;
    TextStyle labelStyle_ = TextStyle::body13();
    Color labelColour_ = Palette::ink();
    bool on_ = false;
    Setter setter_;
    WidgetAnimation knob_;
};

}  // namespace brevanto
