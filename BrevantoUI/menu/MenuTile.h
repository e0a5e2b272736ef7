#pragma once

#include "animation/WidgetAnimation.h"
#include "controls/KitButton.h"
#include "icons/Icon.h"
#include "menu/PressStyle.h"

namespace brevanto {

// One tile of the grid of switches and actions: an icon at the top, its text at the bottom
// (up to three lines, shrinking to 0.85 before it is cut), at least 80 high and taller when
// the text needs it. Filled with ink while `filled`, else a faint ink that brightens on hover.
class MenuTile : public KitButton {
public:
    static constexpr double kPadding = 12;
    static constexpr double kMinimumHeight = 80;
    static constexpr double kRadius = 10;
    static constexpr double kIconSize = 20;
    static constexpr double kMinimumGap = 6;
    static constexpr int kMaxLines = 3;
    static constexpr double kMinimumScale = 0.85;

    MenuTile(Icon icon, const QString& text, bool filled, QWidget* parent = nullptr);

    void setIcon(Icon icon);
    void setTileText(const QString& text);
    void setFilled(bool filled);
    bool isFilled() const { return filledState_; }
    Icon icon() const { return icon_; }

    // The drawn state now, on the frame clock: how filled (0 to 1) and the alpha of the faint fill.
    double filledAmount() const { return filled_.value(); }
    double hoverAlpha() const { return hover_.value(); }
    const PressStyle& press() const { return press_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    void accessibleState(QAccessible::State& state) const override;

protected:
    bool hoverRegionContains(const QPointF& point) const override;
    void hoverChanged() override;
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    Icon icon_;
    bool filledState_;
    WidgetAnimation filled_;
    WidgetAnimation hover_;
    PressStyle press_ = PressStyle::tileGive(this);
};

}  // namespace brevanto
