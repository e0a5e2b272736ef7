#pragma once

#include <QPointer>
#include <optional>

#include "animation/WidgetAnimation.h"
#include "controls/KitButton.h"
#include "controls/Overhang.h"
#include "icons/Icon.h"
#include "style/Palette.h"

namespace brevanto {

// How a round button looks: a circle `size` across in one of four schemes. Raised and ink
// buttons larger than 44 cast a shadow.
struct RoundButtonStyle {
    enum class Kind { surface, raised, ink, fill };

    Kind kind = Kind::surface;
    double size = 44;

    static Color labelColour(Kind kind);
    static Color fillColour(Kind kind);
    // `shadow` at 0.75, only when size > 44 and the kind is raised or ink.
    static std::optional<Color> shadowColour(Kind kind, double size);
    // 0.4 while disabled (pressed or not), 0.85 while pressed, else 1.
    static double opacity(bool enabled, bool pressed) { return !enabled ? 0.4 : pressed ? 0.85 : 1; }

    static constexpr double kPressedScale = 0.96;
    static constexpr double kShadowRadius = 11;
    static constexpr double kShadowOffset = 9;
};

// A round button showing an icon. The widget is the circle's square, so buttons of different
// sizes in a row share their centre line; a shadow is drawn beyond it, outside the layout.
// Only the circle takes clicks.
class RoundButton : public KitButton {
public:
    RoundButton(Icon icon, double iconSize, RoundButtonStyle style, const QString& label, QWidget* parent = nullptr);
    ~RoundButton() override;

    const RoundButtonStyle& roundStyle() const { return style_; }
    bool castsShadow() const { return RoundButtonStyle::shadowColour(style_.kind, style_.size).has_value(); }
    QRectF circleRect() const;
    // The drawn state now: scale about the centre and opacity.
    double currentScale() const;
    double currentOpacity() const;

    QSize sizeHint() const override;
    // The shadow drawn outside the button, while it casts one.
    Overhang* shadow() const { return shadow_.data(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void paintShadow(QPainter& painter) const;

    Icon icon_;
    double iconSize_;
    RoundButtonStyle style_;
    WidgetAnimation pressed_;
    QPointer<Overhang> shadow_;
    // The scale and opacity the shadow was last asked to show.
    double shadowScale_ = 1;
    double shadowOpacity_ = 1;
};

}  // namespace brevanto
