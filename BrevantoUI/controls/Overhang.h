#pragma once

#include <QRectF>
#include <QWidget>
#include <functional>

class QPainter;

namespace brevanto {

// What a control draws or takes beyond its own rectangle, which is all that layouts see: a
// round button's shadow, the touch area around a thin line. A sibling of the control that
// follows its geometry, visibility, parent and stacking; it is clipped by the control's parent
// like any child.
class Overhang : public QWidget {
public:
    // `area` is the overhang's rectangle in the control's coordinates, asked again each time the
    // control moves or resizes.
    using Area = std::function<QRectF()>;
    // Paints in the control's coordinates.
    using Paint = std::function<void(QPainter&)>;

    // Drawn just below the control; takes no mouse events.
    static Overhang* paintBelow(QWidget* control, Area area, Paint paint);
    // Takes presses in its area outside the control and hands them to the control in its own
    // coordinates, with the moves and the release that follow. Stacked just above the control.
    static Overhang* touchAround(QWidget* control, Area area);

    QWidget* control() const { return control_; }
    // Follows the control again; the control calls it when its area changes without a move or
    // a resize.
    void follow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    enum class Role { paintBelow, touchAround };
    Overhang(QWidget* control, Area area, Role role, Paint paint);
    void forward(QMouseEvent* event);

    QWidget* control_;
    Area area_;
    Role role_;
    Paint paint_;
    QPointF origin_;  // the control's origin in this widget's coordinates
    bool following_ = false;
};

}  // namespace brevanto
