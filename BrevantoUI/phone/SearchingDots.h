#pragma once

#include <QWidget>

#include "animation/WidgetAnimation.h"
#include "controls/KitAccessible.h"
#include "style/Palette.h"

namespace brevanto {

// Three dots whose brightest one steps along while something is searched for: every 0.45 s
// on screen the bright dot moves one place, the colours easing over 0.3 s. Hidden from
// accessibility; it shows only that something is happening.
class SearchingDots : public QWidget, public KitAccessible {
public:
    static constexpr double kDot = 5;
    static constexpr double kSpacing = 4;
    static constexpr double kWait = 0.45;
    static constexpr double kStep = 0.3;

    explicit SearchingDots(QWidget* parent = nullptr);

    int phase() const { return phase_; }
    // The colour dot `dot` is drawn in now, mid-step included.
    QColor dotColour(int dot) const;
    // The colour dot `dot` settles on for the current phase: [muted, dim, track].
    const Color& targetColour(int dot) const;

    QSize sizeHint() const override;

    QAccessible::Role accessibleRole() const override { return QAccessible::Animation; }
    void accessibleState(QAccessible::State& state) const override { state.invisible = true; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void schedule();

    int phase_ = 0;
    int previousPhase_ = 0;
    // Each showing runs its own chain of steps; a hidden or reshown view ends the old chain.
    std::uint64_t run_ = 0;
    WidgetAnimation step_;
};

}  // namespace brevanto
