#pragma once

// The colour of the tray icon, chosen from the tray's own colours: trays do not tint our icon
// the way a menu bar tints a template image, so the icon takes the foreground the tray asks
// for, or else whichever of the kit's two inks stands out more from the tray's background.

#include <QColor>
#include <optional>

class QImage;

namespace brevanto::tray {

// The tray icon's name in the icon theme: a symbolic icon, which StatusNotifier hosts (KDE,
// GNOME's AppIndicator extension, waybar) paint in their own foreground.
inline constexpr const char* kSymbolicIconName = "brevanto-helper-symbolic";

// Relative luminance (sRGB, 0 to 1) and the contrast ratio of two colours (1 to 21).
double luminance(const QColor& colour);
double contrast(const QColor& a, const QColor& b);

// The kit's ink on a light background and on a dark one.
QColor darkInk();
QColor lightInk();

// Of the two inks, the one with the greater contrast against `background`.
QColor inkFor(const QColor& background);

// The tray's background behind the icon, read from a grab of the icon's area: the icon does not
// reach its corners, so the corner pixel of median luminance (one may be touched by a
// neighbour or the icon itself). Nothing for an empty grab.
std::optional<QColor> backgroundFrom(const QImage& iconArea);

// The icon's ink: the tray's own foreground when it names one, else the ink for its background,
// else the light ink. A tray that shows us neither (a StatusNotifier host) gives no clue: the
// desktop's window colour says nothing of its panel (GNOME's top bar is dark under a light
// theme), and dark panels are the common case.
QColor choose(const std::optional<QColor>& trayForeground, const std::optional<QColor>& trayBackground);

}  // namespace brevanto::tray
