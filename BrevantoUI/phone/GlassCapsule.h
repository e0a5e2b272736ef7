#pragma once

#include <QColor>
#include <QMargins>
#include <QRectF>
#include <QWidget>

#include "style/Appearance.h"
#include "style/Palette.h"

class QPainter;

namespace brevanto {

// The frosted capsule behind phone-side labels: a translucent capsule of `glass` with what
// makes a pane read as glass on a card of its own colour: a sheen that fades down from the top
// and a hairline edge inside the shape, bright along the top where the light catches it.
struct GlassFinish {
    QColor sheenTop;
    QColor sheenBottom;
    QColor edgeTop;
    QColor edgeBottom;
    static GlassFinish of(Appearance appearance);
};
inline constexpr double kGlassEdge = 1;
void drawGlassCapsule(QPainter& painter, const QRectF& rect, Appearance appearance);

// A container that paints a glass capsule behind whatever its layout holds.
class GlassCapsule : public QWidget {
public:
    explicit GlassCapsule(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A container on a rounded card: its content padded by `padding`, stretched to the full width,
// on a rounded rectangle of `radius` filled with `fill`.
class CardBackground : public QWidget {
public:
    CardBackground(const Color& fill, QMargins padding, double radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Color fill_;
    double radius_;
};

}  // namespace brevanto
