// Every icon at the sizes the kit uses, in both appearances, with a grid sheet for review.
#include "Gallery.h"
#include "icons/IconPath.h"
#include "style/Palette.h"
#include "style/QtStyle.h"
#include "style/TextStyle.h"

namespace brevanto::gallery {
namespace {

constexpr int kColumns = 6;
constexpr int kCell = 104;

// Draws one appearance's half of the sheet inside the area, filling cells left to right and then
// down.
void iconSheet(QPainter& painter, QRectF area, Appearance appearance) {
    painter.fillRect(area, pageBackground(appearance));
    const QColor ink = toQColor(Palette::ink(), appearance);
    int index = 0;
    for (Icon icon : allIcons()) {
        // With six columns, index 7 falls in column 1 of row 1, so its cell starts 104 + 10 = 114
        // from the area's left and top.
        const double x = area.left() + (index % kColumns) * kCell + 10;
        const double y = area.top() + (index / kColumns) * kCell + 10;
        // The 24-unit grid at 3× with its 2-unit margin, so lines that leave it show.
        const QRectF big(x + 8, y, 48, 48);
        painter.setPen(QPen(toQColor(Palette::line(), appearance), 0.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(big);
        painter.drawRect(big.adjusted(4, 4, -4, -4));
        drawIcon(painter, icon, big, ink);
        drawIcon(painter, icon, QRectF(x + 64, y + 4, 20, 20), ink);
        drawIcon(painter, icon, QRectF(x + 66, y + 30, 14, 14), ink);
        // The length is passed along with the data, so the name need not end in a null byte.
        caption(painter, QPointF(x, y + 70), QString::fromUtf8(rawValue(icon).data(), rawValue(icon).size()), appearance);
        ++index;
    }
}

}  // namespace

std::vector<Page> iconPages() {
    // Rounds up, so a part-filled last row still gets its height: 13 icons would need (13 + 5) / 6
    // = 3 rows.
    const int rows = (static_cast<int>(kIconCount) + kColumns - 1) / kColumns;
    const QSize half(kColumns * kCell + 10, rows * kCell + 10);
    return {{"icons", [half] {
                 // The halves sit side by side. Each is 6 × 104 + 10 = 634 wide, so the light one
                 // starts at x = 634 on a page of 1268.
                 return std::make_unique<PaintedPage>(QSize(half.width() * 2, half.height()), [half](QPainter& p) {
                     iconSheet(p, QRectF(0, 0, half.width(), half.height()), Appearance::darkAqua);
                     iconSheet(p, QRectF(half.width(), 0, half.width(), half.height()), Appearance::aqua);
                 });
             }}};
}

}  // namespace brevanto::gallery
