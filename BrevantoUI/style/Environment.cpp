/*
 * Keeps inherited settings as dynamic properties on widgets and finds them by walking up the
 * parents. Nothing is copied to children, so a widget moved to a new parent gets that parent's
 * values at its next lookup. Setting an appearance repaints the whole subtree; setting a ticker
 * repaints nothing.
 */
#include "style/Environment.h"

#include <QVariant>
#include <QWidget>

#include "animation/FrameTicker.h"

namespace brevanto {
namespace {

constexpr const char* kAppearance = "brevantoAppearance";
constexpr const char* kTicker = "brevantoFrameTicker";

QVariant lookUp(const QWidget* widget, const char* name) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        QVariant value = w->property(name);
        // An invalid value means this widget has none set, so the search goes on to its parent.
        if (value.isValid()) return value;
    }
    return {};
}

void repaintTree(QWidget* widget) {
    widget->update();
    // The search is recursive, so it reaches grandchildren and deeper too.
    for (QWidget* child : widget->findChildren<QWidget*>()) child->update();
}

}  // namespace

void setAppearance(QWidget* widget, Appearance appearance) {
    widget->setProperty(kAppearance, static_cast<int>(appearance));
    repaintTree(widget);
}

Appearance appearanceOf(const QWidget* widget) {
    const QVariant value = lookUp(widget, kAppearance);
    // darkAqua is stored as 0, so validity, not the number, tells a set value from none.
    return value.isValid() ? static_cast<Appearance>(value.toInt()) : Appearance::aqua;
}

void setFrameTicker(QWidget* widget, std::shared_ptr<FrameTicker> ticker) {
    // The property holds a shared pointer, so the widget keeps its ticker alive.
    widget->setProperty(kTicker, QVariant::fromValue(std::move(ticker)));
}

std::shared_ptr<FrameTicker> frameTickerOf(const QWidget* widget) {
    const QVariant value = lookUp(widget, kTicker);
    return value.isValid() ? value.value<std::shared_ptr<FrameTicker>>() : nullptr;
}

}  // namespace brevanto
