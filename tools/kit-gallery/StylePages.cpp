// Palette, fonts and text styles.
#include <QFontInfo>

#include "Gallery.h"
#include "style/Palette.h"
#include "style/QtStyle.h"
#include "style/TextStyle.h"

namespace brevanto::gallery {
namespace {

// Pairs a label with the accessor for its colour. The table keeps a function pointer, not a
// colour, so paletteColumn makes the call itself while painting, with an appearance at hand to
// resolve the result.
struct Named {
    const char* name;
    const Color& (*colour)();
};

// Table order is drawing order, from top to bottom. A new entry pushes the covers 28 points
// further down the page.
const Named kColours[] = {
    {"onInk", Palette::onInk},       {"ink", Palette::ink},         {"line", Palette::line},
    {"surface", Palette::surface},   {"fill", Palette::fill},       {"raised", Palette::raised},
    {"shadow", Palette::shadow},     {"muted", Palette::muted},     {"positive", Palette::positive},
    {"subtle", Palette::subtle},     {"track", Palette::track},     {"knob", Palette::knob},
    {"dim", Palette::dim},           {"trackOn", Palette::trackOn}, {"background", Palette::background},
    {"secondary", Palette::secondary}, {"pressed", Palette::pressed}, {"glass", Palette::glass},
    {"warm", Palette::warm},         {"cool", Palette::cool},       {"scrim", Palette::scrim},
    {"accentText", Palette::accentText}, {"accent", Palette::accent},
};

// Paints one appearance from top to bottom, with y as the running position. Nothing stops at the
// bottom of area, so the rows have to fit the height that stylePages gives.
void paletteColumn(QPainter& painter, QRectF area, Appearance appearance) {
    painter.fillRect(area, pageBackground(appearance));
    caption(painter, area.topLeft() + QPointF(16, 24), appearance == Appearance::darkAqua ? "dark" : "light", appearance);
    double y = area.top() + 40;
    for (const auto& c : kColours) {
        const QRectF swatch(area.left() + 16, y, 56, 22);
        // A hairline keeps a swatch the colour of the page visible.
        painter.setPen(QPen(toQColor(Palette::muted(), appearance), 0.5));
        painter.setBrush(toQColor(c.colour(), appearance));
        painter.drawRoundedRect(swatch, 6, 6);
        painter.setPen(toQColor(Palette::ink(), appearance));
        painter.setFont(toQFont(TextStyle::body13()));
        // QColor::name() gives only the red, green and blue digits, so the opacity is printed
        // beside it. Half-transparent black reads "#000000 α0.50".
        const QColor resolved = toQColor(c.colour(), appearance);
        painter.drawText(QPointF(swatch.right() + 12, y + 15),
                         QString("%1  %2 α%3").arg(c.name, resolved.name().toUpper()).arg(resolved.alphaF(), 0, 'f', 2));
        // The step is the swatch's 22 points plus a gap of 6.
        y += 28;
    }
    y += 8;
    caption(painter, QPointF(area.left() + 16, y + 10), "covers", appearance);
    y += 20;
    for (const auto& cover : Palette::covers()) {
        double x = area.left() + 16;
        for (const Color& colour : cover) {
            // The swatch loop leaves the ink pen set, which would outline the cover cells.
            painter.setPen(Qt::NoPen);
            painter.setBrush(toQColor(colour, appearance));
            painter.drawRect(QRectF(x, y, 40, 20));
            x += 44;
        }
        y += 24;
    }
}

struct NamedStyle {
    const char* name;
    TextStyle style;
};

// Works like paletteColumn, but the row height follows each font, so the space needed depends on
// the fonts in use.
void typeColumn(QPainter& painter, QRectF area, Appearance appearance) {
    painter.fillRect(area, pageBackground(appearance));
    const NamedStyle styles[] = {
        {"title(22)", TextStyle::title(22)},         {"display(40)", TextStyle::display(40)},
        {"code(30)", TextStyle::code(30)},           {"mono(12)", TextStyle::mono(12)},
        {"headline16", TextStyle::headline16()},     {"body16", TextStyle::body16()},
        {"body15", TextStyle::body15()},             {"body15Medium", TextStyle::body15Medium()},
        {"body14", TextStyle::body14()},             {"body14Medium", TextStyle::body14Medium()},
        {"body13", TextStyle::body13()},             {"body13Medium", TextStyle::body13Medium()},
        {"caption12", TextStyle::caption12()},       {"caption12Medium", TextStyle::caption12Medium()},
    };
    double y = area.top() + 16;
    for (const auto& s : styles) {
        const QFont font = toQFont(s.style);
        // QFontInfo describes the font that was matched, not the one requested, so a missing
        // family shows up in the caption as its substitute.
        const QFontInfo info(font);
        caption(painter, QPointF(area.left() + 16, y + 12),
                QString("%1 → %2 %3 %4").arg(s.name, info.family(), info.styleName()).arg(info.weight()), appearance);
        painter.setFont(font);
        painter.setPen(toQColor(Palette::ink(), appearance));
        const QString sample = s.style.family == "Outfit" ? "Brevanto" : s.style.family == "Geist Mono" ? "012 345  0:59" : "Connected to Anna’s iPhone";
        const double height = QFontMetricsF(font).height();
        // drawText places the baseline. Adding the ascent puts the top of the text at y + 18, just
        // below the caption, whose baseline is y + 12.
        painter.drawText(QPointF(area.left() + 16, y + 18 + QFontMetricsF(font).ascent()), sample);
        // The sample ends at y + 18 + height, which leaves 6 points before the next row. A font 20
        // points high takes a row of 44.
        y += 24 + height;
    }
}

}  // namespace

// Each page is a name and a builder. No widget exists until main calls build, and the name becomes
// the file name, as in palette.png.
std::vector<Page> stylePages() {
    return {
        {"palette", [] {
             // The two columns of 320 fill the width of 640. The 23 colours end at 684 and the
             // covers begin at 712, which leaves room for eight cover rows of 24 within 900.
             return std::make_unique<PaintedPage>(QSize(640, 900), [](QPainter& p) {
                 paletteColumn(p, QRectF(0, 0, 320, 900), Appearance::darkAqua);
                 paletteColumn(p, QRectF(320, 0, 320, 900), Appearance::aqua);
             });
         }},
        {"type", [] {
             return std::make_unique<PaintedPage>(QSize(760, 820), [](QPainter& p) {
                 typeColumn(p, QRectF(0, 0, 380, 820), Appearance::darkAqua);
                 typeColumn(p, QRectF(380, 0, 380, 820), Appearance::aqua);
             });
         }},
    };
}

}  // namespace brevanto::gallery
