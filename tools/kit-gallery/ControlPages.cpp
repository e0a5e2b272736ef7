// Pills, switches and the panel's rows, in both appearances.
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHoverEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "Gallery.h"
#include "controls/BrevantoToggle.h"
#include "controls/PillButton.h"
#include "menu/FoldRow.h"
#include "menu/MenuTile.h"
#include "menu/QuitRow.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto::gallery {
namespace {

using Kind = PillButtonStyle::Kind;

// Builds a muted caption for one appearance. Plain text format keeps Qt from reading markup in the
// string, and the palette is copied, changed and set back because a widget hands out its palette
// as const.
QLabel* heading(const QString& text, Appearance appearance) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(toQFont(TextStyle::caption12()));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, toQColor(Palette::muted(), appearance));
    label->setPalette(palette);
    return label;
}

// Puts a widget in its hover look without a real pointer. sendEvent delivers at once and takes no
// ownership, so the event can live on the stack. The old position (-1, -1) lies outside the
// widget, as it would for a pointer just entering.
void hover(QWidget* widget, QPointF at) {
    QHoverEvent enter(QEvent::HoverEnter, at, at, QPointF(-1, -1));
    QApplication::sendEvent(widget, &enter);
}

void pills(QVBoxLayout* layout, Appearance appearance) {
    layout->addWidget(heading("pills: ink, surface, fill, raised, outline, accent (26 and 44 high)", appearance));
    const std::pair<Kind, const char*> kinds[] = {{Kind::ink, "Install"},     {Kind::surface, "Surface"},
                                                  {Kind::fill, "Fill"},       {Kind::raised, "Raised"},
                                                  {Kind::outline, "Decline"}, {Kind::accent, "Connect"}};
    for (double height : {26.0, 44.0}) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        for (const auto& [kind, text] : kinds) {
            // The text style follows the height: 26 is below 34 and gets caption12, 44 gets
            // body14Medium.
            const TextStyle style = height < 34 ? TextStyle::caption12() : TextStyle::body14Medium();
            row->addWidget(new PillButton(text, {kind, height, false, style}));
        }
        // The stretch takes the spare width, so the pills stay packed at the left.
        row->addStretch(1);
        layout->addLayout(row);
    }
    layout->addWidget(heading("pressed 0.7, disabled 0.4, a label that shrinks then cuts, full width", appearance));
    auto* states = new QHBoxLayout;
    states->setSpacing(8);
    auto* pressed = new PillButton("Allow iPhone", {Kind::ink, 26, false, TextStyle::caption12()});
    // Sets the pressed look directly; no click is made, so nothing is triggered.
    pressed->setDown(true);
    states->addWidget(pressed);
    auto* disabled = new PillButton("Allow iPhone", {Kind::ink, 26, false, TextStyle::caption12()});
    disabled->setEnabled(false);
    states->addWidget(disabled);
    auto* narrow = new PillButton("Check for updates now", {Kind::outline, 26, false, TextStyle::caption12()});
    // The same label is held at two fixed widths, 104 here and 70 below, to show both stages the
    // heading names: shrinking first, then cutting.
    narrow->setFixedWidth(104);
    states->addWidget(narrow);
    auto* tiny = new PillButton("Check for updates now", {Kind::outline, 26, false, TextStyle::caption12()});
    tiny->setFixedWidth(70);
    states->addWidget(tiny);
    states->addStretch(1);
    layout->addLayout(states);
    // Added straight to the column and not to a row ending in a stretch, so it can take the whole
    // column width.
    layout->addWidget(new PillButton("Pair a new Mac", {Kind::accent, 48, true, TextStyle::body15Medium()}));
}

void toggles(QVBoxLayout* layout, Appearance appearance) {
    layout->addWidget(heading("switches: on lava 38×22 (off, on), plain 51×31 (off, on)", appearance));
    // The nested loops give the order the heading promises: lava off, lava on, plain off, plain
    // on. The label text follows the on state, not the style.
    for (bool lava : {true, false}) {
        for (bool on : {false, true}) {
            const BrevantoToggleStyle style = lava ? BrevantoToggleStyle{38, 22, true} : BrevantoToggleStyle{51, 31, false};
            auto* toggle = new BrevantoToggle(on ? "Open at login" : "Allow new iPhones", style);
            toggle->setOn(on);
            toggle->setFixedHeight(40);
            layout->addWidget(toggle);
        }
    }
}

// Adds the tiles and rows, and appends those meant to look hovered to the list. They are not
// hovered here, because they have no laid-out size yet. The list only borrows the pointers; the
// widgets belong to their parents.
void rows(QVBoxLayout* layout, Appearance appearance, std::vector<QWidget*>& hovered) {
    layout->addWidget(heading("tiles: off, hovered, filled, long text", appearance));
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);
    grid->addWidget(new MenuTile(Icon::moon, "Dark mode off", false), 0, 0);
    auto* hot = new MenuTile(Icon::folder, "Desktop icons shown", false);
    hovered.push_back(hot);
    grid->addWidget(hot, 0, 1);
    grid->addWidget(new MenuTile(Icon::activity, "Mac stays awake", true), 1, 0);
    grid->addWidget(new MenuTile(Icon::image, "Screen saver starts after a long while of doing nothing at all, really", false), 1, 1);
    auto* tiles = new QWidget;
    // At 292 wide, with no margins and a gap of 6, the two columns share 286.
    tiles->setFixedWidth(292);
    tiles->setLayout(grid);
    layout->addWidget(tiles);

    layout->addWidget(heading("fold rows (closed, open + hovered), log, quit (hovered)", appearance));
    auto* rowsBox = new QWidget;
    rowsBox->setFixedWidth(312);
    auto* rowsLayout = new QVBoxLayout(rowsBox);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    rowsLayout->addWidget(new FoldRow("Paired iPhones", QString("2"), false));
    auto* open = new FoldRow("Settings", std::nullopt, true);
    hovered.push_back(open);
    rowsLayout->addWidget(open);
    rowsLayout->addWidget(new LogRow);
    // The action is empty, so activating the row in the gallery runs nothing.
    auto* quit = new QuitRow([] {});
    hovered.push_back(quit);
    rowsLayout->addWidget(quit);
    layout->addWidget(rowsBox);
}

}  // namespace

std::vector<Page> controlPages() {
    return {
        {"pills-and-switches",
         [] {
             return twoColumns(560, [](QVBoxLayout* layout, Appearance appearance) {
                 pills(layout, appearance);
                 layout->addSpacing(12);
                 toggles(layout, appearance);
             });
         }},
        {"menu-rows",
         [] {
             // Filled while the columns are built and read afterwards. The fill function runs for
             // dark and then light, adding three widgets each time, so the list ends with six.
             auto hovered = std::make_shared<std::vector<QWidget*>>();
             auto page = twoColumns(344, [hovered](QVBoxLayout* layout, Appearance appearance) { rows(layout, appearance, *hovered); });
             page->adjustSize();
             // Hover after layout, where the rows know their size.
             page->setAttribute(Qt::WA_DontShowOnScreen);
             // With WA_DontShowOnScreen set beforehand, show() activates the layouts and gives the
             // children their final sizes without a window appearing.
             page->show();
             // Each widget is entered at its own centre, in its own coordinates: one that is 312
             // wide is hovered at x = 156.
             for (QWidget* w : *hovered) hover(w, QPointF(w->width() / 2.0, w->height() / 2.0));
             return page;
         }},
    };
}

}  // namespace brevanto::gallery
