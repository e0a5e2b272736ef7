#pragma once

#include <optional>

#include "controls/KitButton.h"
#include "style/Palette.h"
#include "style/TextStyle.h"

namespace brevanto {

// How a pill button looks: a capsule in one of six colour schemes, at least `height` high.
struct PillButtonStyle {
    enum class Kind { ink, surface, fill, raised, outline, accent };

    Kind kind = Kind::outline;
    double height = 26;
    bool fullWidth = false;
    TextStyle style = TextStyle::caption12();

    static double horizontalPadding(double height) { return height < 34 ? 12 : 18; }
    // 0.4 while disabled (pressed or not), 0.7 while pressed, else 1; never animated.
    static double opacity(bool enabled, bool pressed) { return !enabled ? 0.4 : pressed ? 0.7 : 1; }
    static Color labelColour(Kind kind);
    static Color fillColour(Kind kind);
    // Only the outline kind has an outline: `line`, 1 point, inside the capsule's edge.
    static std::optional<Color> outlineColour(Kind kind);

    static constexpr double kMinimumScale = 0.75;
};

// A button drawn as a pill. Its label is plain text on one line that shrinks to three quarters
// of its size before it is cut. Only the capsule takes clicks.
class PillButton : public KitButton {
public:
    PillButton(const QString& text, PillButtonStyle style, QWidget* parent = nullptr);

    const PillButtonStyle& pillStyle() const { return style_; }
    double horizontalPadding() const { return PillButtonStyle::horizontalPadding(style_.height); }
    double currentOpacity() const { return PillButtonStyle::opacity(isEnabled(), isDown()); }
    // The capsule in widget coordinates.
    QRectF capsuleRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;


protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    PillButtonStyle style_;
};

}  // namespace brevanto
