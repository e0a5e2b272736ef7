/*
 * Paints a labelled switch and turns clicks and accessible toggles into requests for the other
 * state. Both end in requestFlip(), which asks the setter if there is one and otherwise flips the
 * switch itself. setOn() changes on_ at once and sends knob_ after it, and painting takes the
 * knob's place and the colours from knob_, not from on_.
 */
#include "controls/BrevantoToggle.h"

#include <QAccessibleActionInterface>
#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "controls/Painting.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {

Color BrevantoToggleStyle::trackColour(bool on) const {
    if (onLava) return on ? Palette::ink() : Palette::ink().opacity(0.15);
    return on ? Palette::trackOn() : Palette::track();
}

Color BrevantoToggleStyle::knobColour(bool on) const {
    if (onLava) return on ? Palette::onInk() : Palette::ink().opacity(0.85);
    return Color::white();
}

// On lava the colour is fully clear, and drawCircleShadow draws nothing at alpha 0.
Color BrevantoToggleStyle::knobShadowColour() const { return onLava ? Color::black().opacity(0) : Color::black().opacity(0.22); }

// With the default 38 by 22 the knob is 16 across and travels 38 - 6 - 16 = 16, so its left edge
// goes from 3 when off to 19 when on. The fraction is not clamped, which lets a spring carry the
// knob slightly past its end.
QRectF BrevantoToggleStyle::knobRect(double onFraction) const {
    const double side = height - 2 * kPadding;
    const double travel = width - 2 * kPadding - side;
    return {kPadding + travel * onFraction, kPadding, side, side};
}

BrevantoToggle::BrevantoToggle(const QString& label, BrevantoToggleStyle style, QWidget* parent)
    : KitButton(parent), style_(style), knob_(this, 0) {
    setText(label);
    setFont(toQFont(labelStyle_));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] { requestFlip(); });
}

// Does not call the setter, so an owner can answer a request with it and start no loop. isOn() and
// the accessible state give the new state while the knob is still sliding.
void BrevantoToggle::setOn(bool on) {
    if (on == on_) return;
    on_ = on;
    // A switch that is not on screen yet takes its state without sliding into it.
    if (isVisible())
        knob_.animate(on ? 1 : 0, animation());
    else
        knob_.set(on ? 1 : 0);
    update();
}

void BrevantoToggle::setLabelStyle(const TextStyle& style, const Color& colour) {
    labelStyle_ = style;
    labelColour_ = colour;
    setFont(toQFont(style));
    updateGeometry();
    update();
}

// With a setter on_ stays as it is here; it changes when the owner calls setOn().
void BrevantoToggle::requestFlip() {
    if (setter_)
        setter_(!on_);
    else
        setOn(!on_);
}

QRectF BrevantoToggle::switchRect() const {
    return {width() - style_.width, (height() - style_.height) / 2, style_.width, style_.height};
}

QRectF BrevantoToggle::knobRect() const { return style_.knobRect(knob_.value()).translated(switchRect().topLeft()); }

// A label 100.2 wide gives 100.2 + 12 + 38 = 150.2, rounded up to 151 so that the text is not cut.
// Without a label the gap is left out too.
QSize BrevantoToggle::sizeHint() const {
    const QFontMetricsF metrics(toQFont(labelStyle_));
    const double labelWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text()) + BrevantoToggleStyle::kSpacing;
    return {static_cast<int>(std::ceil(labelWidth + style_.width)),
            static_cast<int>(std::ceil(std::max(style_.height, metrics.height())))};
}

void BrevantoToggle::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF sw = switchRect();

    if (!text().isEmpty()) {
        const QRectF label(0, 0, std::max(0.0, sw.left() - BrevantoToggleStyle::kSpacing), height());
        // A minimum scale of 1 means the label is not shrunk to fit; it is cut with an ellipsis.
        const FittedLine line = fitLine(text(), labelStyle_, label.width(), 1);
        painter.setFont(line.font);
        painter.setPen(toQColor(labelColour_, appearance));
        painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line.text);
    }

    // The spring overshoots 1 before it settles and mixColour does not clamp, so the colours use a
    // limited fraction while knobRect() uses the raw one.
    const double t = std::clamp(knob_.value(), 0.0, 1.0);
    const QColor track = mixColour(toQColor(style_.trackColour(false), appearance), toQColor(style_.trackColour(true), appearance), t);
    painter.fillPath(capsulePath(sw), track);
    const QRectF knob = knobRect();
    drawCircleShadow(painter, knob, toQColor(style_.knobShadowColour(), appearance), 1.5, QPointF(0, 1));
    painter.setPen(Qt::NoPen);
    painter.setBrush(mixColour(toQColor(style_.knobColour(false), appearance), toQColor(style_.knobColour(true), appearance), t));
    painter.drawEllipse(knob);
}

void BrevantoToggle::accessibleState(QAccessible::State& state) const {
    state.checkable = true;
    state.checked = on_;
}

QStringList BrevantoToggle::accessibleActions() const { return {QAccessibleActionInterface::toggleAction()}; }

void BrevantoToggle::doAccessibleAction(const QString& name) {
    if (name == QAccessibleActionInterface::toggleAction() && isEnabled()) requestFlip();
}

}  // namespace brevanto
