#pragma once

#include <memory>

#include "style/Appearance.h"

class QWidget;

namespace brevanto {

class FrameTicker;

// Values that a widget hands down to everything inside it, the way the panel gives its
// appearance and its frame clock to every control. A widget sees the value set on itself or
// on its nearest ancestor.

void setAppearance(QWidget* widget, Appearance appearance);
// aqua when no ancestor sets one.
Appearance appearanceOf(const QWidget* widget);

void setFrameTicker(QWidget* widget, std::shared_ptr<FrameTicker> ticker);
// None when no ancestor sets one; changes then apply without animation.
std::shared_ptr<FrameTicker> frameTickerOf(const QWidget* widget);

}  // namespace brevanto
