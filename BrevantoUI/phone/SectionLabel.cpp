/*
 * Shows one line of caption text that takes the width it is given and keeps a fixed height. The
 * size hint measures the whole text, while painting fits it to the current width.
 */
#include "phone/SectionLabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {

SectionLabel::SectionLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    KitAccessible::install();
    setAccessibleName(text);
    setFont(toQFont(TextStyle::body13()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Rounds up, so a text 80.2 wide asks for 81 and does not lose a fraction of a pixel.
QSize SectionLabel::sizeHint() const {
    const QFontMetricsF metrics(toQFont(TextStyle::body13()));
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))), static_cast<int>(std::ceil(metrics.height()))};
}

void SectionLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The fitted font and text belong together, so both are taken from the result and not from the
    // widget.
    const FittedLine line = fitLine(text_, TextStyle::body13(), width(), 1);
    painter.setFont(line.font);
    painter.setPen(toQColor(Palette::muted(), appearanceOf(this)));
    painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line.text);
}

}  // namespace brevanto
