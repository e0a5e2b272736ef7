#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>
#include <string>
#include <string_view>

#include "icons/Icon.h"
#include "controls/KitAccessible.h"
#include "icons/PathData.h"
#include "style/Palette.h"

class QPainter;

namespace brevanto {

QPainterPath toPainterPath(const PathData& data);

// A path text as a shape that fits any rectangle. Each distinct text is parsed once per
// process, into a cache that any thread may use.
class IconPath {
public:
    explicit IconPath(std::string data) : data_(std::move(data)) {}

    // The path scaled by min(width, height) / 24 and moved to the rectangle's top-left corner:
    // anchored there, not centred.
    QPainterPath path(const QRectF& rect) const;
    const std::string& data() const { return data_; }

    static PathData parse(std::string_view text) { return parseIconPath(text); }
    // How many texts the cache holds.
    static std::size_t cacheSize();

private:
    std::string data_;
};

// An icon's layers merged into one fill and one stroke path in the square (0, 0, size, size),
// with the stroke width of the last stroked layer (1.5 units when none is stroked).
struct IconPaths {
    QPainterPath stroke;
    QPainterPath fill;
    double lineWidth = 0;
};
IconPaths iconPaths(Icon icon, double size);

// Draws the icon's layers, first at the back, in `colour` into the square of side `size`
// centred in `rect`: fills with the non-zero rule, strokes with round caps and joins.
void drawIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& colour);

// A square view of one icon in a kit colour. It takes no clicks of its own and no keyboard
// focus; the control that shows it carries the label.
class IconView : public QWidget, public KitAccessible {
public:
    IconView(Icon icon, double size, QWidget* parent = nullptr);

    void setIcon(Icon icon);
    void setColour(const Color& colour);
    Icon icon() const { return icon_; }
    double iconSize() const { return size_; }

    QSize sizeHint() const override;

    // Hidden from assistive technology: the control around it carries the label.
    QAccessible::Role accessibleRole() const override { return QAccessible::Graphic; }
    void accessibleState(QAccessible::State& state) const override { state.invisible = true; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon icon_;
    double size_;
    Color colour_ = Palette::ink();
};

}  // namespace brevanto
