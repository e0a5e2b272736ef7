/*
 * Builds, colours and sizes the widgets the panel's sections share, resolving their colours in one
 * fixed appearance. The part with moving state is the fold: setOpen sets a target for amount_, and
 * the frame ticker calls step until the move ends. Each step updates visibility, invalidates the
 * geometry and then tells the owner, whose layout asks heightForWidth for the rows' height times
 * the current fraction. The fold holds its ticker weakly, so either may be destroyed first.
 */
#include "panel/PanelParts.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "animation/FrameTicker.h"
#include "controls/Painting.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {
namespace {

constexpr Appearance kPanelAppearance = Appearance::darkAqua;

Curve foldSpring() { return Curve::spring(0.25, 0.85); }

}  // namespace

PanelLabel::PanelLabel(const QString& text, const TextStyle& style, const Color& colour, QWidget* parent)
    : QLabel(parent) {
    // QLabel by default detects rich text by itself; with the plain format, angle brackets in a
    // name appear as typed.
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setFont(toQFont(style));
    setColour(colour);
    setText(text);
}

void PanelLabel::setWrapping(bool wrap) {
    setWordWrap(wrap);
    // The layout asks for a height at a given width only if the policy says so, so this flag has
    // to follow the wrapping. Turning wrapping off keeps the horizontal policy then in force and
    // does not restore an earlier one.
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(wrap);
    policy.setHorizontalPolicy(wrap ? QSizePolicy::Preferred : policy.horizontalPolicy());
    setSizePolicy(policy);
}

// Starts from the current palette and replaces only the role QLabel draws its text with, leaving
// the other roles alone.
void PanelLabel::setColour(const Color& colour) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, toQColor(colour, kPanelAppearance));
    setPalette(palette);
}

PillButtonStyle panelPill(PillButtonStyle::Kind kind) {
    PillButtonStyle style;
    style.kind = kind;
    style.height = 26;
    style.style = TextStyle::caption12();
    return style;
}

LineLabel::LineLabel(const QString& text, const TextStyle& style, const Color& colour, QWidget* parent)
    : QWidget(parent), text_(text), style_(style), colour_(colour) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text);
}

// The accessible name carries the whole text, even while the painted line is cut short.
void LineLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

// The same fitLine call as in paintEvent, so this returns what is really painted; keep the two
// alike.
QString LineLabel::shownText() const { return fitLine(text_, style_, width(), 1).text; }

QSize LineLabel::sizeHint() const {
    const QFontMetricsF metrics(toQFont(style_));
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))), static_cast<int>(std::ceil(metrics.height()))};
}

// A minimum width of 0 lets a layout squeeze the label below its text, which is when fitLine
// shortens it. The height is never given up.
QSize LineLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void LineLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const FittedLine line = fitLine(text_, style_, width(), 1);
    painter.setFont(line.font);
    painter.setPen(toQColor(colour_, kPanelAppearance));
    painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line.text);
}

// Widgets are deleted late because the call may come from a click on one of them, and hidden at
// once so they do not linger on screen until then. A nested layout is its own item, so it is
// emptied before the delete; otherwise its widgets would be left behind.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        if (QLayout* inner = item->layout()) clearLayout(inner);
        delete item;
    }
}

void addInset(QBoxLayout* layout, QWidget* widget, int inset) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(inset, 0, inset, 0);
    row->setSpacing(0);
    row->addWidget(widget);
    layout->addLayout(row);
}

Card::Card(QWidget* parent) : QWidget(parent), rows_(new QVBoxLayout(this)) {
    rows_->setContentsMargins(0, kVerticalPadding, 0, kVerticalPadding);
    rows_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// An outset of 6 gives an inset of 14 - 6 = 8 on both sides.
void Card::addRow(QWidget* row, int outset) { addInset(rows_, row, kPadding - outset); }

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(QRectF(rect()), kRadius), toQColor(Palette::ink().opacity(kFill), kPanelAppearance));
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), toQColor(Palette::ink().opacity(Card::kFill), kPanelAppearance));
}

// Starts closed and hidden. inner_ is a plain child placed by resizeEvent, not by a layout of this
// widget, so the rows can be taller than the body showing them.
FoldBody::FoldBody(QWidget* parent) : QWidget(parent), inner_(new QWidget(this)), rows_(new QVBoxLayout(inner_)) {
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    hide();
}

// The ticker's callback captures this, so a run still going must end here.
FoldBody::~FoldBody() {
    if (auto ticker = ticker_.lock()) ticker->stop(this);
}

// A spring can overshoot its target, and the clamp keeps the height between nothing and that of
// the rows. With no ticker held, the fold is at its target.
double FoldBody::fraction() const {
    auto ticker = ticker_.lock();
    return std::clamp(ticker ? amount_.value(ticker->now()) : amount_.target(), 0.0, 1.0);
}

bool FoldBody::animating() const {
    auto ticker = ticker_.lock();
    return ticker && amount_.running(ticker->now());
}

// The old run is stopped first, so one callback at most drives the fold. If the move is not
// animated, or no ticker is found for this widget, the fold jumps to its end.
void FoldBody::setOpen(bool open, bool animated) {
    open_ = open;
    if (auto running = ticker_.lock()) running->stop(this);
    ticker_.reset();
    auto ticker = animated ? frameTickerOf(this) : nullptr;
    if (ticker) {
        // From wherever an interrupted move has got to.
        amount_.animate(open ? 1 : 0, foldSpring(), ticker->now());
        ticker_ = ticker;
        ticker->run(this, amount_.end(), [this] { step(); });
    } else {
        amount_.set(open ? 1 : 0);
    }
    // Run at once, so an opening body is made visible without waiting for the first frame, and a
    // jump is reported too.
    step();
}

void FoldBody::step() {
    // Shown while any of it is open, so a closed fold's rows are out of reach.
    const bool visible = open_ || fraction() > 0;
    // isHidden is this widget's own flag; isVisible would also be false while the panel itself is
    // closed. The geometry is invalidated before the callback, so an owner that measures there
    // gets the new height.
    if (visible != !isHidden()) setVisible(visible);
    updateGeometry();
    if (onHeightChanged) onHeightChanged();
}

// Activating applies pending layout changes first, so rows just added or removed are counted.
int FoldBody::innerHeight(int width) const {
    QLayout* layout = inner_->layout();
    layout->activate();
    return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
}

// Rows 120 high at a fraction of 0.25 give 30.
int FoldBody::heightForWidth(int width) const {
    return static_cast<int>(std::lround(innerHeight(width) * fraction()));
}

QSize FoldBody::sizeHint() const {
    const int width = std::max(1, this->width());
    return {inner_->layout()->totalSizeHint().width(), heightForWidth(width)};
}

// The rows keep their full height from the top edge, so a partly open fold clips the lower ones
// instead of squeezing them all.
void FoldBody::resizeEvent(QResizeEvent*) { inner_->setGeometry(0, 0, width(), innerHeight(width())); }

}  // namespace brevanto
