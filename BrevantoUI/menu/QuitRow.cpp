/*
 * Builds and paints the menu row that ends the application. A click and the Ctrl+Q shortcut both
 * lead to quit(), which calls the stored terminator. Painting places the key at the right first
 * and fits the title into what is left, while sizeHint() adds up the same fonts, gap and padding,
 * so the two must change together.
 */
#include "menu/QuitRow.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QShortcut>

#include "controls/Painting.h"
#include "style/Environment.h"
#include "style/QtStyle.h"
#include "text/StringTable.h"

namespace brevanto {
namespace {

constexpr double kPadding = 10;
constexpr double kRadius = 8;
constexpr double kGap = 8;

}  // namespace

QuitRow::QuitRow(Terminator terminate, QWidget* parent)
    : MenuRow(QMargins(kOutset, 0, kOutset, 0), parent), terminate_(std::move(terminate)) {
    // Calling an empty std::function throws, so a missing terminator is replaced before either
    // signal can reach quit().
    if (!terminate_) terminate_ = [] { QCoreApplication::quit(); };
    setText(qtext(StringTable::main().lookup("Quit Brevanto")));
    setAccessibleName(text());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] { quit(); });
    shortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    shortcut_->setContext(Qt::WindowShortcut);
    connect(shortcut_, &QShortcut::activated, this, [this] { quit(); });
}

void QuitRow::quit() {
    if (terminate_) terminate_();
}

QSize QuitRow::sizeHint() const {
    const double title = QFontMetricsF(toQFont(TextStyle::body13())).horizontalAdvance(text());
    const double key = QFontMetricsF(toQFont(TextStyle::caption12())).horizontalAdvance(kKeyLabel);
    // The button part is rounded up so that a fraction of a point does not cut the title. A title
    // of 80.3 and a key of 40 give 80.3 + 8 + 40 + 20 = 148.3, so 149, and 157 with both outsets.
    return {static_cast<int>(std::ceil(title + kGap + key + 2 * kPadding)) + 2 * kOutset, kHeight};
}

void QuitRow::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF button = rowRect();
    // Set before anything is drawn, so the hover fill, the key and the title shrink and fade as
    // one.
    press().apply(painter, button);
    if (hovered()) painter.fillPath(roundedPath(button, kRadius), toQColor(Palette::ink().opacity(hoverAlpha()), appearance));

    const QRectF content = button.adjusted(kPadding, 0, -kPadding, 0);
    const QFont keyFont = toQFont(TextStyle::caption12());
    const double keyWidth = QFontMetricsF(keyFont).horizontalAdvance(kKeyLabel);
    painter.setFont(keyFont);
    painter.setPen(toQColor(Palette::muted(), appearance));
    painter.drawText(QRectF(content.right() - keyWidth, content.top(), keyWidth, content.height()),
                     Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, kKeyLabel);

    // In a row narrower than the key the difference goes below zero; the clamp passes 0 instead.
    const FittedLine title = fitLine(text(), TextStyle::body13(), std::max(0.0, content.width() - keyWidth - kGap), 1);
    painter.setFont(title.font);
    painter.setPen(toQColor(Palette::ink(), appearance));
    painter.drawText(content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title.text);
}

}  // namespace brevanto
