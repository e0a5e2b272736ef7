#include "panel/MenuView.h"

#include <QPainter>
#include <QPainterPath>

namespace brevanto {

MenuView::MenuView(std::shared_ptr<HelperModel> model, QWidget* parent) : QWidget(parent), model_(std::move(model)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize MenuView::sizeHint() const { return {kWidth, kInitialContentHeight}; }

void MenuView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The frame: a 20-point clip, the closed panel's flat background and a faint border
    // 1 point wide inside the edge.
    const QRectF outer = QRectF(rect());
    QPainterPath clip;
    clip.addRoundedRect(outer, 20, 20);
    painter.fillPath(clip, QColor(0x17, 0x1A, 0x24));
    QPen border(QColor(255, 255, 255, qRound(0.09 * 255)));
    border.setWidthF(1);
    painter.setPen(border);
    painter.drawRoundedRect(outer.adjusted(0.5, 0.5, -0.5, -0.5), 19.5, 19.5);
}

}  // namespace brevanto
