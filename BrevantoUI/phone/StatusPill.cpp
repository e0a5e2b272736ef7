/*
 * Draws a small mark followed by one line of text, in a look chosen by the kind. Size hint and
 * painting add up the same parts, namely leading padding, mark, spacing, text and trailing
 * padding, so a change to one must be made in the other.
 */
#include "phone/StatusPill.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "icons/IconPath.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {
namespace {

// The widget's font, the size hint and the painting all take their style from here, which keeps
// the measured width in step with the drawn text.
const TextStyle& textStyle(StatusPill::Kind kind) {
    return kind == StatusPill::Kind::demo ? TextStyle::body14Medium() : TextStyle::body13();
}

constexpr double kIcon = 18;
constexpr double kRing = 6;

}  // namespace

StatusPill::StatusPill(const QString& text, Kind kind, QWidget* parent) : QWidget(parent), text_(text), kind_(kind) {
    KitAccessible::install();
    setAccessibleName(text);
    setFont(toQFont(textStyle(kind)));
    setFixedHeight(static_cast<int>(kHeight));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

double StatusPill::markWidth() const { return kind_ == Kind::demo ? kIcon : kRing; }

QSize StatusPill::sizeHint() const {
    const Padding p = padding(kind_);
    const double text = QFontMetricsF(toQFont(textStyle(kind_))).horizontalAdvance(text_);
    // With text 60.4 wide, demo needs 10 + 18 + 8 + 60.4 + 14 = 110.4 and asks for 111; waiting
    // needs 0 + 6 + 7 + 60.4 + 8 = 81.4 and asks for 82.
    return {static_cast<int>(std::ceil(p.leading + markWidth() + spacing(kind_) + text + p.trailing)), static_cast<int>(kHeight)};
}

void StatusPill::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF pill(rect());
    const Padding p = padding(kind_);
    const QColor foreground = toQColor(kind_ == Kind::demo ? Palette::ink() : Palette::subtle(), appearance);
    const double y = pill.center().y();

    double x = p.leading;
    if (kind_ == Kind::demo) {
        drawIcon(painter, Icon::info, QRectF(x, y - kIcon / 2, kIcon, kIcon), foreground);
    } else {
        strokeInside(painter, QRectF(x, y - kRing / 2, kRing, kRing), kRing / 2, toQColor(Palette::muted(), appearance), 1.2);
    }
    // The text starts at 36 for demo and at 13 for waiting.
    x += markWidth() + spacing(kind_);

    // A pill narrower than its fixed parts leaves no room: demo at width 40 would give 40 - 36 -
    // 14 = -10, which is held at 0.
    const FittedLine line = fitLine(text_, textStyle(kind_), std::max(0.0, pill.width() - x - p.trailing), 1);
    painter.setFont(line.font);
    painter.setPen(foreground);
    painter.drawText(QRectF(x, 0, std::max(0.0, pill.width() - x - p.trailing), pill.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line.text);

    // A radius of half the height makes the ends full half circles.
    if (kind_ == Kind::demo) strokeInside(painter, pill, pill.height() / 2, toQColor(Palette::line(), appearance), 1);
}

}  // namespace brevanto
