#pragma once

#include <QWidget>
#include <string>

#include "controls/KitAccessible.h"

namespace brevanto {

// Generated cover art for a track without one: a gradient and two soft glows in one of the
// five cover palettes, picked from the seed, so a track always gets the same picture. It fills
// whatever rectangle it is given.
class PlaceholderCover : public QWidget, public KitAccessible {
public:
    explicit PlaceholderCover(std::string seed, QWidget* parent = nullptr);

    void setSeed(std::string seed);
    const std::string& seed() const { return seed_; }
    int palette() const;

    // Where the glows sit in a rectangle: their radii follow its width only.
    struct Glow {
        QPointF centre;
        double radius;
    };
    static Glow firstGlow(const QRectF& rect) { return {point(rect, 0.3, 0.28), 0.55 * rect.width()}; }
    static Glow secondGlow(const QRectF& rect) { return {point(rect, 0.78, 0.78), 0.6 * rect.width()}; }

    static void paint(QPainter& painter, const QRectF& rect, int palette);

    // Hidden from assistive technology: it is decoration.
    QAccessible::Role accessibleRole() const override { return QAccessible::Graphic; }
    void accessibleState(QAccessible::State& state) const override { state.invisible = true; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static QPointF point(const QRectF& rect, double x, double y) {
        return {rect.left() + x * rect.width(), rect.top() + y * rect.height()};
    }

    std::string seed_;
};

}  // namespace brevanto
