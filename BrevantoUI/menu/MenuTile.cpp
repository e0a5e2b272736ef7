/*
 * Draws a rounded tile with an icon at the top left and a wrapped label along the bottom, and
 * animates it between a faint and a filled look. setFilled and hoverChanged only give the
 * animations new targets; paintEvent reads their current values and mixes the colours from them.
 * heightForWidth and paintEvent fit the label with the same arguments, so the height asked for
 * matches the text drawn.
 */
#include "menu/MenuTile.h"

#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "icons/IconPath.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {
namespace {

// Alpha of the ink background while the tile is not filled.
constexpr double kRest = 0.10;
constexpr double kHover = 0.15;

}  // namespace

// filledState_ is the target and filled_ the progress shown; both start at the same end, so the
// first paint shows no transition.
MenuTile::MenuTile(Icon icon, const QString& text, bool filled, QWidget* parent)
    : KitButton(parent), icon_(icon), filledState_(filled), filled_(this, filled ? 1 : 0), hover_(this, kRest) {
    trackHover();
    setText(text);
    setAccessibleName(text);
    setFont(toQFont(TextStyle::body13Medium()));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(this, &QAbstractButton::pressed, this, [this] { press_.setPressed(true); });
    connect(this, &QAbstractButton::released, this, [this] { press_.setPressed(false); });
}

void MenuTile::setIcon(Icon icon) {
    icon_ = icon;
    update();
}

void MenuTile::setTileText(const QString& text) {
    setText(text);
    setAccessibleName(text);
    // The new text may wrap into a different number of lines, which can change the height.
    updateGeometry();
    update();
}

void MenuTile::setFilled(bool filled) {
    // Without this, repeating the current state would start the spring again.
    if (filled == filledState_) return;
    filledState_ = filled;
    filled_.animate(filled ? 1 : 0, Curve::spring(0.2, 0.85));
}

int MenuTile::heightForWidth(int width) const {
    // The floor of 1 keeps the wrapping width positive when the tile is narrower than its two
    // paddings.
    const FittedBlock block = fitBlock(text(), TextStyle::body13Medium(), std::max(1.0, width - 2 * kPadding), kMaxLines, kMinimumScale);
    const double content = kPadding + kIconSize + kMinimumGap + block.height() + kPadding;
    return static_cast<int>(std::ceil(std::max(kMinimumHeight, content)));
}

QSize MenuTile::sizeHint() const {
    const int width = 143;  // a column of the panel's grid
    return {width, heightForWidth(width)};
}

QSize MenuTile::minimumSizeHint() const { return {static_cast<int>(2 * kPadding + kIconSize), static_cast<int>(kMinimumHeight)}; }

bool MenuTile::hitButton(const QPoint& pos) const {
    return roundedPath(QRectF(rect()), kRadius).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

// The point is already fractional, so it needs no half-pixel shift as in hitButton.
bool MenuTile::hoverRegionContains(const QPointF& point) const { return roundedPath(QRectF(rect()), kRadius).contains(point); }

void MenuTile::hoverChanged() { hover_.animate(hovered() ? kHover : kRest, Curve::easeOut(0.12)); }

void MenuTile::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF tile(rect());
    press_.apply(painter, tile);

    // The spring can overshoot its target; a value of 1.02 is drawn as 1, so the mix stays between
    // its two colours.
    const double filled = std::clamp(filled_.value(), 0.0, 1.0);
    const QColor ink = toQColor(Palette::ink(), appearance);
    // Hover changes just the unfilled end of the mix, so it fades out as the tile fills and has no
    // effect at 1.
    const QColor faint = toQColor(Palette::ink().opacity(hover_.value()), appearance);
    painter.fillPath(roundedPath(tile, kRadius), mixColour(faint, ink, filled));

    // Runs opposite to the background, from ink to onInk, so icon and label stand out at both
    // ends.
    const QColor foreground = mixColour(ink, toQColor(Palette::onInk(), appearance), filled);
    drawIcon(painter, icon_, QRectF(kPadding, kPadding, kIconSize, kIconSize), foreground);

    const double textWidth = std::max(1.0, tile.width() - 2 * kPadding);
    const FittedBlock block = fitBlock(text(), TextStyle::body13Medium(), textWidth, kMaxLines, kMinimumScale);
    painter.setFont(block.font);
    painter.setPen(foreground);
    // The block hangs from the bottom: two lines of 16 start 32 above the padding, and a single
    // line starts 16 above it.
    double y = tile.bottom() - kPadding - block.height();
    for (const QString& line : block.lines) {
        painter.drawText(QRectF(kPadding, y, textWidth, block.lineHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += block.lineHeight;
    }
}

void MenuTile::accessibleState(QAccessible::State& state) const {
    // Uses the target state, so assistive technology hears of a change before the animation ends.
    // An unfilled tile leaves both flags untouched.
    if (filledState_) {
        state.selectable = true;
        state.selected = true;
    }
}

}  // namespace brevanto
