#pragma once

#include <QMargins>
#include <QRectF>
#include <QWidget>

#include "style/Appearance.h"
#include "style/Palette.h"

class QPainter;

namespace brevanto {

// The frosted capsule behind phone-side labels: here a translucent capsule of `glass`. No
// outline.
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
