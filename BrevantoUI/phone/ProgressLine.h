#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "animation/WidgetAnimation.h"
#include "controls/Overhang.h"

namespace brevanto {

// The playback position with its times, which the user can drag to seek. The bare look is a
// plain capsule with both times below it; the full look an accent line with a knob between
// the times. The touch area reaches 16 points beyond the line on every side, partly outside the
// widget: layouts place the content itself.
class ProgressLine : public QWidget {
public:
    using TimeText = std::function<QString(double seconds)>;
    using Seek = std::function<void(double fraction)>;

    static constexpr int kTouchOutset = 16;
    static constexpr double kLineArea = 12;
    static constexpr double kClearDelay = 0.6;

    ProgressLine(double fraction, const QString& elapsed, const QString& total, bool bare, double duration, TimeText time,
                 Seek onSeek, QWidget* parent = nullptr);
    ~ProgressLine() override;

    void setFraction(double fraction);
    void setTimes(const QString& elapsed, const QString& total);
    void setDuration(double duration);

    // The fraction under the finger, during a drag and for 0.6 s after it.
    std::optional<double> dragged() const { return dragged_; }
    double shownFraction() const;
    QString leftLabel() const;
    QString rightLabel() const;
    // The line area, and the area that takes touches, in widget coordinates.
    QRectF lineRect() const;
    QRectF touchRect() const;
    // The bare capsule's thickness (6, 10 while dragged) and the full knob's size (12, 16).
    double thickness() const;
    double knobSize() const;
    // Takes the touches that fall outside the widget; none without `onSeek`.
    Overhang* touchMargin() const { return touch_.data(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRectF contentRect() const;
    QFont labelFont() const;
    double fractionAt(double x) const;
    void setDragged(std::optional<double> value);

    double fraction_;
    QString elapsed_;
    QString total_;
    bool bare_;
    double duration_;
    TimeText time_;
    Seek onSeek_;
    std::optional<double> dragged_;
    bool tracking_ = false;
    // Counts drag starts and ends; a clear runs only if no drag began or ended since its release.
    std::uint64_t dragGeneration_ = 0;
    WidgetAnimation dragAmount_;
    QPointer<Overhang> touch_;
};

}  // namespace brevanto
