/*
 * Draws a playback position and turns a left-button drag on it into one seek. A press sets
 * dragged_, which takes the place of fraction_ on the line and, given a time formatter and a
 * positive duration, of the stored times in the labels. Release reports the fraction through
 * onSeek_ and clears dragged_ after a delay, handing the line back to the caller's value.
 * Painting, hit testing and fractionAt() share lineRect(), so what is drawn and what is touched
 * stay aligned.
 */
#include "phone/ProgressLine.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "phone/ControlMath.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {
namespace {

constexpr double kBareGap = 6;
constexpr double kFullGap = 12;

}  // namespace

ProgressLine::ProgressLine(double fraction, const QString& elapsed, const QString& total, bool bare, double duration,
                           TimeText time, Seek onSeek, QWidget* parent)
    : QWidget(parent),
      fraction_(fraction),
      elapsed_(elapsed),
      total_(total),
      bare_(bare),
      duration_(duration),
      time_(std::move(time)),
      onSeek_(std::move(onSeek)),
      dragAmount_(this, 0) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Presses there reach the line through the touch area's own test; a line that does not
    // seek takes none.
    if (onSeek_) {
        const double out = kTouchOutset;
        // This area surrounds the whole widget; mousePressEvent() still tests touchRect(), which
        // follows the line itself.
        touch_ = Overhang::touchAround(this, [this, out] { return QRectF(rect()).adjusted(-out, -out, out, out); });
    }
}

// Its overhang goes first: it must not follow a control that is half gone.
ProgressLine::~ProgressLine() { delete touch_.data(); }

void ProgressLine::setFraction(double fraction) {
    fraction_ = fraction;
    update();
}

void ProgressLine::setTimes(const QString& elapsed, const QString& total) {
    elapsed_ = elapsed;
    total_ = total;
    // A repaint is enough: sizeHint() uses the font's height but not the texts, so new times do
    // not alter the layout.
    update();
}

void ProgressLine::setDuration(double duration) {
    duration_ = duration;
    update();
}

QFont ProgressLine::labelFont() const { return toQFont(TextStyle::mono(bare_ ? 11 : 12)); }

// setFraction() stores what it is given, so a value out of range or NaN is brought into 0 to 1
// here.
double ProgressLine::shownFraction() const { return clampUnit(dragged_.value_or(fraction_)); }

QString ProgressLine::leftLabel() const {
    // Dragging to 0.25 of a 200 second track shows the time for 50 seconds.
    if (dragged_ && time_ && duration_ > 0) return time_(*dragged_ * duration_);
    return elapsed_;
}

QString ProgressLine::rightLabel() const {
    // In the bare look the right side counts down during a drag: 0.25 of 200 seconds shows a minus
    // sign and the time for 150. The full look keeps the total.
    if (bare_ && dragged_ && time_ && duration_ > 0) return QStringLiteral("-") + time_((1 - *dragged_) * duration_);
    return total_;
}

QRectF ProgressLine::contentRect() const { return QRectF(rect()); }

QRectF ProgressLine::lineRect() const {
    const QRectF content = contentRect();
    if (bare_) return {content.left(), content.top(), content.width(), kLineArea};
    const QFontMetricsF metrics(labelFont());
    // The labels are measured as they read now, so the ends of the line can shift when a drag
    // changes a label's width. With content 300 wide and labels of 30 and 34, the line starts at
    // 42 and is 212 long.
    const double left = metrics.horizontalAdvance(leftLabel()) + kFullGap;
    const double right = metrics.horizontalAdvance(rightLabel()) + kFullGap;
    return {content.left() + left, content.center().y() - kLineArea / 2, std::max(0.0, content.width() - left - right), kLineArea};
}

QRectF ProgressLine::touchRect() const { return lineRect().adjusted(-kTouchOutset, -kTouchOutset, kTouchOutset, kTouchOutset); }

double ProgressLine::thickness() const { return 6 + 4 * dragAmount_.value(); }

double ProgressLine::knobSize() const { return 12 + 4 * dragAmount_.value(); }

QSize ProgressLine::sizeHint() const {
    const double label = QFontMetricsF(labelFont()).height();
    // The full look needs at least 16, the knob's size while dragged. A bare line with a label 14
    // high needs 12 + 6 + 14 = 32.
    const double content = bare_ ? kLineArea + kBareGap + label : std::max(label, 16.0);
    return {280, static_cast<int>(std::ceil(content))};
}

QSize ProgressLine::minimumSizeHint() const { return {40, sizeHint().height()}; }

double ProgressLine::fractionAt(double x) const {
    const QRectF line = lineRect();
    // On a line starting at 42 and 212 long, x = 148 gives 106 / 212 = 0.5. Positions beyond
    // either end clamp to 0 or 1, so a drag may leave the widget.
    return ProgressMath::seekFraction(x - line.left(), line.width());
}

void ProgressLine::setDragged(std::optional<double> value) {
    const bool was = dragged_.has_value();
    dragged_ = value;
    // Animates just when a drag value appears or goes away, so the moves in between do not restart
    // the spring.
    if (was != dragged_.has_value()) dragAmount_.animate(dragged_ ? 1 : 0, Curve::spring(0.15, 0.85));
    update();
}

void ProgressLine::mousePressEvent(QMouseEvent* event) {
    // An ignored press goes on to the parent widget, so a line without a seek callback does not
    // swallow clicks.
    if (!onSeek_ || event->button() != Qt::LeftButton || !touchRect().contains(event->position())) {
        event->ignore();
        return;
    }
    tracking_ = true;
    // Makes a clear still pending from an earlier release out of date, so it cannot end this new
    // drag.
    ++dragGeneration_;
    setDragged(fractionAt(event->position().x()));
}

void ProgressLine::mouseMoveEvent(QMouseEvent* event) {
    if (!tracking_) {
        event->ignore();
        return;
    }
    setDragged(fractionAt(event->position().x()));
}

void ProgressLine::mouseReleaseEvent(QMouseEvent* event) {
    if (!tracking_ || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // Moves stop counting from here, but dragged_ keeps its value, so the line stays thick and in
    // place until the clear.
    tracking_ = false;
    const double f = fractionAt(event->position().x());
    setDragged(f);
    const std::uint64_t generation = ++dragGeneration_;
    // Keep showing the released spot until the caller's new position can arrive; a later
    // drag owns the line from then on, so an earlier release never clears it.
    runAfter(this, seconds(kClearDelay), [this, generation] {
        // If the first press and release bring the counter to 2 and a second press to 3, the first
        // clear finds 3 instead of 2 and does nothing.
        if (dragGeneration_ == generation) setDragged(std::nullopt);
    });
    // Called last, when the drag has ended and its clear is scheduled, so a callback that calls
    // setFraction() meets settled state.
    if (onSeek_) onSeek_(f);
}

void ProgressLine::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF content = contentRect();
    const QRectF line = lineRect();
    const double p = line.width() * shownFraction();
    const QColor muted = toQColor(Palette::muted(), appearance);

    if (bare_) {
        const double t = thickness();
        const QRectF bar(line.left(), line.center().y() - t / 2, line.width(), t);
        painter.fillPath(capsulePath(bar), toQColor(Palette::ink().opacity(0.2), appearance));
        // The filled part is at least as long as it is thick, which keeps its ends round: at 0.01
        // of a 200 wide line, p is 2 but the fill is 6.
        painter.fillPath(capsulePath(QRectF(bar.left(), bar.top(), std::max(p, t), t)), toQColor(Palette::ink().opacity(0.85), appearance));
        const QRectF labels(content.left(), line.bottom() + kBareGap, content.width(), content.bottom() - line.bottom() - kBareGap);
        painter.setFont(labelFont());
        painter.setPen(muted);
        painter.drawText(labels, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, leftLabel());
        painter.drawText(labels, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, rightLabel());
        return;
    }
    const QColor accent = toQColor(Palette::accent(), appearance);
    const double y = line.center().y();
    painter.fillRect(QRectF(line.left(), y - 0.5, line.width(), 1), toQColor(Palette::track(), appearance));
    painter.fillRect(QRectF(line.left(), y - 1, p, 2), accent);
    const double k = knobSize();
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    // The knob is centred on the end of the filled part, so at 0 or 1 half of it passes the line's
    // end. At 16 that is 8, within the gap of 12 before the label.
    painter.drawEllipse(QRectF(line.left() + p - k / 2, y - k / 2, k, k));
    painter.setFont(labelFont());
    painter.setPen(muted);
    painter.drawText(content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, leftLabel());
    painter.drawText(content, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, rightLabel());
}

}  // namespace brevanto
