#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "animation/WidgetAnimation.h"
#include "controls/KitAccessible.h"
#include "controls/Overhang.h"
#include "style/Palette.h"

namespace brevanto {

// A horizontal slider for a value from 0 to 1, such as a volume. Without a knob (`knob` 0) it
// is a 12-point line whose touch area reaches 16 points beyond it on every side; that margin
// lies outside the widget, so layouts place the line itself.
class VolumeSlider : public QWidget, public KitAccessible {
public:
    // Receives each value the slider writes.
    using Binding = std::function<void(double)>;
    // true when a drag starts, false when it ends and after each accessibility step.
    using EditingChanged = std::function<void(bool)>;

    static constexpr int kBareOutset = 16;

    VolumeSlider(double value, double knob, const Color& track, double line, const QString& label, Binding binding,
                 EditingChanged onEditingChanged, QWidget* parent = nullptr);
    ~VolumeSlider() override;

    // The value held by the owner; shown clamped.
    void setValue(double value);
    double value() const { return value_; }
    bool isDragging() const { return dragging_; }
    double knob() const { return knob_; }

    // One accessibility step up or down (0.05), then onEditingChanged(false).
    void increment();
    void decrement();

    // The control, and where its parts are now, in widget coordinates.
    QRectF controlRect() const;
    double usableLength() const;
    QRectF knobRect() const;
    QRectF fillRect() const;
    QRectF trackRect() const;
    double knobScale() const { return 1 + 0.12 * dragAmount_.value(); }
    // The touch margin around a knob-less slider; none with a knob.
    Overhang* touchMargin() const { return touch_.data(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QAccessible::Role accessibleRole() const override { return QAccessible::Slider; }
    QString accessibleValue() const override;
    QStringList accessibleActions() const override;
    void doAccessibleAction(const QString& name) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void write(double value);
    void dragTo(double x);
    void endDrag();

    double value_;
    double knob_;
    Color track_;
    double line_;
    Binding binding_;
    EditingChanged onEditingChanged_;
    bool dragging_ = false;
    WidgetAnimation dragAmount_;
    QPointer<Overhang> touch_;
};

}  // namespace brevanto
