/*
 * Sizes, paints and hit-tests a capsule-shaped button whose colours follow from its kind. The size
 * hints measure the label with the style's font and padding, and painting takes off the same
 * padding, so a pill at its hinted width has room for the whole label. Drawing and hit testing
 * both start from capsuleRect(), which keeps the clickable shape equal to the visible one.
 */
#include "controls/PillButton.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {

Color PillButtonStyle::labelColour(Kind kind) {
    switch (kind) {
    case Kind::ink:
        return Palette::onInk();
    case Kind::accent:
        return Color::white();
    // Surface, fill, raised and outline share the plain ink label.
    default:
        return Palette::ink();
    }
}

Color PillButtonStyle::fillColour(Kind kind) {
    switch (kind) {
    case Kind::ink:
        return Palette::ink();
    case Kind::surface:
        return Palette::surface();
    case Kind::fill:
        return Palette::fill();
    case Kind::raised:
        return Palette::raised();
    case Kind::outline:
        return Color::clear();
    case Kind::accent:
        return Palette::accent();
    }
    // Reached only by a value outside the enumerators; with no default case, the compiler can warn
    // when a new kind lacks a fill.
    return Color::clear();
}

std::optional<Color> PillButtonStyle::outlineColour(Kind kind) {
    if (kind == Kind::outline) return Palette::line();
    return std::nullopt;
}

PillButton::PillButton(const QString& text, PillButtonStyle style, QWidget* parent)
    : KitButton(parent), style_(std::move(style)) {
    setText(text);
    setFont(toQFont(style_.style));
    setSizePolicy(style_.fullWidth ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize PillButton::sizeHint() const {
    const QFontMetricsF metrics(toQFont(style_.style));
    // Rounded up so that a fractional text width is not cut: at height 26 the padding is 12 a
    // side, so a 40.3 wide label gives 64.3, hence 65.
    const double width = std::ceil(metrics.horizontalAdvance(text()) + 2 * horizontalPadding());
    const double height = std::ceil(std::max(style_.height, metrics.height()));
    return {static_cast<int>(width), static_cast<int>(height)};
}

QSize PillButton::minimumSizeHint() const {
    // Room for the padding and an ellipsis; the label shrinks and cuts below its own width.
    const QFontMetricsF metrics(toQFont(style_.style));
    return {static_cast<int>(std::ceil(2 * horizontalPadding() + metrics.horizontalAdvance(QStringLiteral("…")))),
            sizeHint().height()};
}

QRectF PillButton::capsuleRect() const { return QRectF(rect()); }

bool PillButton::hitButton(const QPoint& pos) const {
    // Tests the pixel's centre. In a 100 by 26 pill, pixel (0, 0) is outside the rounded end,
    // while (0, 13) is inside.
    return capsulePath(capsuleRect()).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void PillButton::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before any drawing, so fill, outline and label fade together.
    painter.setOpacity(currentOpacity());
    const QRectF capsule = capsuleRect();
    painter.fillPath(capsulePath(capsule), toQColor(PillButtonStyle::fillColour(style_.kind), appearance));
    if (auto outline = PillButtonStyle::outlineColour(style_.kind))
        strokeInside(painter, capsule, capsule.height() / 2, toQColor(*outline, appearance), 1);

    const QRectF label = capsule.adjusted(horizontalPadding(), 0, -horizontalPadding(), 0);
    const FittedLine line = fitLine(text(), style_.style, label.width(), PillButtonStyle::kMinimumScale);
    painter.setFont(line.font);
    painter.setPen(toQColor(PillButtonStyle::labelColour(style_.kind), appearance));
    painter.drawText(label, Qt::AlignCenter | Qt::TextSingleLine, line.text);
}

}  // namespace brevanto
