/*
 * Paints three dots and steps their colours round with a chain of one-shot timers. Each firing
 * records the old phase, moves to the next, restarts the blend and schedules its successor.
 * Painting mixes each dot's old and new colour by the blend's progress. Showing or hiding the
 * widget changes the run number, which stops a chain begun earlier.
 */
#include "phone/SearchingDots.h"

#include <QPainter>
#include <array>
#include <cmath>

#include "controls/Painting.h"
#include "phone/ControlMath.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {
namespace {

// The index must be 0, 1 or 2; it is not checked.
const Color& colourAt(int index) {
    static const std::array<const Color*, 3> colours{&Palette::muted(), &Palette::dim(), &Palette::track()};
    return *colours[static_cast<std::size_t>(index)];
}

}  // namespace

// The step starts finished, with both phases at 0, so the first paint shows settled colours.
SearchingDots::SearchingDots(QWidget* parent) : QWidget(parent), step_(this, 1) {
    KitAccessible::install();
    setFixedSize(sizeHint());
}

QSize SearchingDots::sizeHint() const {
    // Three dots and two gaps: 3 * 5 + 2 * 4 = 23 wide, 5 high.
    return {static_cast<int>(std::ceil(3 * kDot + 2 * kSpacing)), static_cast<int>(std::ceil(kDot))};
}

const Color& SearchingDots::targetColour(int dot) const { return colourAt(searchingDotColour(dot, phase_)); }

QColor SearchingDots::dotColour(int dot) const {
    const Appearance appearance = appearanceOf(this);
    const QColor from = toQColor(colourAt(searchingDotColour(dot, previousPhase_)), appearance);
    const QColor to = toQColor(targetColour(dot), appearance);
    return mixColour(from, to, std::clamp(step_.value(), 0.0, 1.0));
}

void SearchingDots::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ++run_;
    schedule();
}

void SearchingDots::hideEvent(QHideEvent* event) {
    ++run_;
    QWidget::hideEvent(event);
}

void SearchingDots::schedule() {
    const std::uint64_t run = run_;
    runAfter(this, seconds(kWait), [this, run] {
        // Hiding and reshowing within one wait leaves the old timer pending. Its run number no
        // longer matches, so it ends here; otherwise two chains would step the dots at once.
        if (run != run_) return;
        // The old phase must be saved before it advances, and the step set back to 0 before
        // animating, or there would be nothing to blend from.
        previousPhase_ = phase_;
        phase_ = (phase_ + 1) % 3;
        step_.set(0);
        step_.animate(1, Curve::easeInOut(kStep));
        schedule();
    });
}

void SearchingDots::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        painter.setBrush(dotColour(i));
        painter.drawEllipse(QRectF(i * (kDot + kSpacing), 0, kDot, kDot));
    }
}

}  // namespace brevanto
