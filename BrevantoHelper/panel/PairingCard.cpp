/*
 * Fills, times and paints the card for a waiting phone. setRequest writes the title, code and
 * hint, keeps the request in request_ and makes sure one repeating loop timer runs; each tick then
 * turns the stored expiry into text that CodeRow paints. A call without a request undoes this: the
 * request is dropped, the timer cancelled and the card hidden. Clicks only run onDecline or
 * onAllow and change nothing here, so the card stays up until its owner calls setRequest again.
 */
#include "panel/PairingCard.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <cmath>

#include "controls/PillButton.h"
#include "panel/MenuRules.h"
#include "style/QtStyle.h"
#include "text/StringTable.h"

namespace brevanto {
namespace {

constexpr double kCodeGap = 8;  // the least room between the code and the countdown

// Built on first use and shared by sizeHint and paintEvent, so the code is measured in the same
// style it is drawn in.
const TextStyle& codeStyle() {
    static const TextStyle style = TextStyle::code(30);
    return style;
}

// The width of one digit cell: the widest digit of the font.
double digitCell(const QFontMetricsF& metrics) {
    // If "1" is 5 wide and "8" is the widest at 7, the cell is 7 for every digit.
    double widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit) widest = std::max(widest, metrics.horizontalAdvance(QChar(digit)));
    return widest;
}

// Must add up the same advances as drawTabular, because paintEvent uses this width to end the text
// at the right edge. With cells of 7 and a colon of 3, "1:05" is 7 + 3 + 7 + 7 = 24.
double tabularWidth(const QString& text, const QFontMetricsF& metrics) {
    const double cell = digitCell(metrics);
    double width = 0;
    for (QChar c : text) width += c.isDigit() ? cell : metrics.horizontalAdvance(c);
    return width;
}

// Draws `text` from `x` on `baseline`, each digit centred in a cell of the widest digit.
void drawTabular(QPainter& painter, const QString& text, double x, double baseline) {
    // The cell comes from the painter's current font, so the caller has to set the font before
    // calling.
    const QFontMetricsF metrics(painter.font());
    const double cell = digitCell(metrics);
    for (QChar c : text) {
        const double advance = metrics.horizontalAdvance(c);
        if (c.isDigit()) {
            // A digit 5 wide in a cell of 7 is drawn 1 further right, and x still moves on by the
            // full 7, so the next character stays put whatever the digit.
            painter.drawText(QPointF(x + (cell - advance) / 2, baseline), QString(c));
            x += cell;
        } else {
            painter.drawText(QPointF(x, baseline), QString(c));
            x += advance;
        }
    }
}

}  // namespace

CodeRow::CodeRow(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Screen readers get the spelled form rather than the grouped one that is painted. The width
// depends on the code, hence updateGeometry as well as a repaint.
void CodeRow::setCode(const std::string& code) {
    code_ = qtext(menu::groupedCode(code));
    setAccessibleName(qtext(menu::spelledCode(code)));
    updateGeometry();
    update();
}

// Runs on every tick, so equal text costs nothing. A repaint is enough when one digit replaces
// another, since tabularWidth stays the same.
void CodeRow::setCountdown(const QString& text) {
    if (text == countdown_) return;
    countdown_ = text;
    update();
}

// The countdown is measured in cells, as it is drawn, and the sum is rounded up so no fraction of
// a point is lost. The height is the code font's alone, as both texts share its baseline.
QSize CodeRow::sizeHint() const {
    const QFontMetricsF code(toQFont(codeStyle()));
    const QFontMetricsF caption(toQFont(TextStyle::caption12()));
    const double width = code.horizontalAdvance(code_) + kCodeGap + tabularWidth(countdown_, caption);
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(code.ascent() + code.descent()))};
}

void CodeRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont codeFont = toQFont(codeStyle());
    const QFontMetricsF code(codeFont);
    // Both texts stand on the code's first baseline.
    const double baseline = code.ascent();
    painter.setFont(codeFont);
    painter.setPen(toQColor(Palette::ink(), Appearance::darkAqua));
    painter.drawText(QPointF(0, baseline), code_);

    const QFont captionFont = toQFont(TextStyle::caption12());
    painter.setFont(captionFont);
    painter.setPen(toQColor(Palette::muted(), Appearance::darkAqua));
    // Right-aligned by hand: in a row 260 wide, a countdown of 90 starts at 170.
    const double width = tabularWidth(countdown_, QFontMetricsF(captionFont));
    drawTabular(painter, countdown_, this->width() - width, baseline);
}

PairingCard::PairingCard(MainLoopPtr loop, QWidget* parent) : Card(parent), loop_(std::move(loop)) {
    auto* content = new QWidget(this);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 10, 0, 10);
    stack->setSpacing(8);

    title_ = new PanelLabel(QString(), TextStyle::body13Medium(), Palette::ink(), content);
    title_->setWrapping(true);
    code_ = new CodeRow(content);
    hint_ = new PanelLabel(QString(), TextStyle::caption12(), Palette::muted(), content);
    hint_->setWrapping(true);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    const StringTable& strings = StringTable::main();
    decline_ = new PillButton(qtext(strings.lookup("Decline")), panelPill(PillButtonStyle::Kind::outline), content);
    allow_ = new PillButton(qtext(strings.lookup("Allow iPhone")), panelPill(PillButtonStyle::Kind::ink), content);
    buttons->addWidget(decline_);
    buttons->addWidget(allow_);
    QObject::connect(decline_, &QAbstractButton::clicked, this, [this] {
        // Looked up at the moment of the click, so the owner may set or replace the callback after
        // construction; an empty one makes the button do nothing.
        if (onDecline) onDecline();
    });
    QObject::connect(allow_, &QAbstractButton::clicked, this, [this] {
        if (onAllow) onAllow();
    });

    stack->addWidget(title_);
    stack->addWidget(code_);
    stack->addWidget(hint_);
    stack->addLayout(buttons);
    addRow(content);
    // Starts hidden with no timer; setRequest is what brings the card up.
    hide();
}

// The loop would otherwise keep the repeating timer after the card is gone.
PairingCard::~PairingCard() { stopTimer(); }

void PairingCard::setRequest(const std::optional<PairingRequest>& request) {
    if (!request) {
        request_.reset();
        stopTimer();
        hide();
        return;
    }
    const StringTable& strings = StringTable::main();
    title_->setText(qtext(strings.format("%@ wants to connect", {request->deviceName})));
    code_->setCode(std::string(request->code.digits()));
    hint_->setText(qtext(strings.lookup(request->codeMatched ? "The code is right. Allow this iPhone?"
                                                             : "Type the code on the iPhone, then allow.")));
    request_ = request;
    // Also called for a request already on show, for example when codeMatched turns true. The
    // running timer is then kept, as a second one would overwrite timer_ and leave the first
    // impossible to cancel.
    if (timer_ == 0) {
        // The countdown starts now and refreshes once a second while the card is up.
        QPointer<PairingCard> self(this);
        timer_ = loop_->every(kTick, [self] {
            if (self) self->tick();
        });
    }
    // Fills in the countdown before the card appears; the timer's first call comes only after
    // kTick, and until then the row would show empty or earlier text.
    tick();
    show();
}

// Works out the time left from the expiry and the wall clock instead of counting down, so a late
// or skipped tick causes no drift.
void PairingCard::tick() {
    if (!request_) return;
    const std::string time = menu::countdownTime(request_->expires, loop_->wallNow());
    code_->setCountdown(qtext(StringTable::main().format("valid for %@", {time})));
}

// Clears timer_ before cancel runs, so ticking() is already false by then and a repeated call does
// nothing.
void PairingCard::stopTimer() {
    if (timer_ != 0) loop_->cancel(std::exchange(timer_, 0));
}

}  // namespace brevanto
