/*
 * Draws a row with a title on the left and a trailing part on the right, which for a fold row is
 * an optional value and a turning chevron. paintEvent draws the highlight and title, then leaves
 * the rest to paintTrailing; trailingWidth reserves the space for it, so the two must agree when a
 * subclass overrides them. LogRow does so to show a folder instead. Hover and chevron motion live
 * in two animations whose current values are read at paint time.
 */
#include "menu/FoldRow.h"

#include <QFontMetricsF>
#include <QPainter>

#include "controls/Painting.h"
#include "icons/IconPath.h"
#include "style/Environment.h"
#include "style/QtStyle.h"
#include "text/StringTable.h"

namespace brevanto {
namespace {

constexpr double kSpacing = 8;
constexpr double kChevron = 14;
constexpr double kRadius = 10;
constexpr double kHoverAlpha = 0.08;

}  // namespace

FoldRow::FoldRow(const QString& title, std::optional<QString> value, bool open, QWidget* parent)
    : FoldRow(title, parent) {
    value_ = std::move(value);
    open_ = open;
    // Set without animation, so a row created open shows its chevron already turned.
    chevron_.set(open ? 90 : 0);
}

FoldRow::FoldRow(const QString& title, QWidget* parent)
    : MenuRow(QMargins(kHoverOutset, 0, kHoverOutset, 0), parent), hover_(this, 0), chevron_(this, 0) {
    setText(title);
    setAccessibleName(title);
    setFont(toQFont(TextStyle::body13()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FoldRow::setTitle(const QString& title) {
    setText(title);
    // The accessible name was set explicitly and does not follow the button text, so both change
    // together.
    setAccessibleName(title);
    update();
}

void FoldRow::setValue(std::optional<QString> value) {
    value_ = std::move(value);
    update();
}

void FoldRow::setOpen(bool open, bool animated) {
    // The state switches at once even when animated: isOpen() and the hint report the target while
    // chevronAngle() is still on its way.
    open_ = open;
    if (animated)
        chevron_.animate(open ? 90 : 0, Curve::spring(0.25, 0.85));
    else
        chevron_.set(open ? 90 : 0);
    update();
}

QSize FoldRow::sizeHint() const {
    const QFontMetricsF metrics(toQFont(TextStyle::body13()));
    // With a title 60 wide and a value 20 wide, the trailing part is 20 + 8 + 14 = 42, the row 60
    // + 8 + 42 = 110 and the widget 130 with both outsets.
    const double row = metrics.horizontalAdvance(text()) + kSpacing + trailingWidth();
    return {static_cast<int>(std::ceil(row)) + 2 * kHoverOutset, kHeight};
}

QString FoldRow::accessibleHint() const {
    return qtext(StringTable::main().lookup(open_ ? "Expanded" : "Collapsed"));
}

void FoldRow::hoverChanged() { hover_.animate(hovered() ? kHoverAlpha : 0, Curve::easeOut(0.12)); }

void FoldRow::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Comes before any drawing, as painter state affects only what is drawn after it.
    press().apply(painter, QRectF(rect()));

    if (const double alpha = hover_.value(); alpha > 0)
        painter.fillPath(roundedPath(hoverRect(), kRadius), toQColor(Palette::ink().opacity(alpha), appearance));

    const QRectF row = rowRect();
    const QColor muted = toQColor(Palette::muted(), appearance);
    painter.setFont(toQFont(TextStyle::body13()));
    painter.setPen(toQColor(Palette::ink(), appearance));
    // In a row narrower than its trailing part the title gets no width instead of a negative one.
    const double titleWidth = std::max(0.0, row.width() - kSpacing - trailingWidth());
    // A minimum scale of 1 rules out shrinking: a long title is cut at full size, so the font set
    // above still fits.
    const FittedLine title = fitLine(text(), TextStyle::body13(), titleWidth, 1);
    painter.drawText(QRectF(row.left(), row.top(), titleWidth, row.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     title.text);
    paintTrailing(painter, row, muted);
}

double FoldRow::trailingWidth() const {
    if (!value_) return kChevron;
    return QFontMetricsF(toQFont(TextStyle::body13())).horizontalAdvance(*value_) + kSpacing + kChevron;
}

void FoldRow::paintTrailing(QPainter& painter, const QRectF& row, const QColor& muted) {
    const QRectF chevron(row.right() - kChevron, row.center().y() - kChevron / 2, kChevron, kChevron);
    if (value_) {
        const QFontMetricsF metrics(toQFont(TextStyle::body13()));
        const double width = metrics.horizontalAdvance(*value_);
        painter.setPen(muted);
        painter.drawText(QRectF(chevron.left() - kSpacing - width, row.top(), width, row.height()),
                         Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, *value_);
    }
    painter.save();
    // Moves the origin to the chevron's centre and back, so it turns in place and not around the
    // widget's corner. At 90 the right-pointing icon points down.
    painter.translate(chevron.center());
    painter.rotate(chevron_.value());
    painter.translate(-chevron.center());
    drawIcon(painter, Icon::chevronRight, chevron, muted);
    painter.restore();
}

LogRow::LogRow(QWidget* parent) : FoldRow(qtext(StringTable::main().lookup("Show log")), parent) {}

// Just the icon, with no value beside it.
double LogRow::trailingWidth() const { return kChevron; }

void LogRow::paintTrailing(QPainter& painter, const QRectF& row, const QColor& muted) {
    drawIcon(painter, Icon::folder, QRectF(row.right() - kChevron, row.center().y() - kChevron / 2, kChevron, kChevron), muted);
}

}  // namespace brevanto
