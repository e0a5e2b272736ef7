// The phone-side controls: round buttons, icon toggles, labels and pills, progress lines,
// volume sliders, searching dots and placeholder covers, in both appearances.
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "Gallery.h"
#include "phone/ConnectionPillLabel.h"
#include "phone/GlassCapsule.h"
#include "phone/PlaceholderCover.h"
#include "phone/ProgressLine.h"
#include "phone/RoundButton.h"
#include "phone/SearchingDots.h"
#include "phone/SectionLabel.h"
#include "phone/StatusPill.h"
#include "phone/ToggleIconButton.h"
#include "phone/VolumeSlider.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto::gallery {
namespace {

using RoundKind = RoundButtonStyle::Kind;

// Formats seconds as minutes and two-digit seconds, dropping fractions: 65.9 becomes 65 and gives
// 1:05. There is no hours part, so 3600 gives 60:00.
QString minutes(double seconds) {
    const int s = static_cast<int>(seconds);
    return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

// The row is made without a parent; the column takes ownership when the row is added with
// addLayout.
QHBoxLayout* row(int spacing = 12) {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(spacing);
    return layout;
}

// A row with a hairline through its middle, to see that what it holds shares a centre line.
class CentreLine : public QWidget {
protected:
    // Qt paints a parent before its children, so the line lies behind the buttons and shows in the
    // gaps between them. The colour is looked up at each paint from the widget's current
    // appearance.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(0, height() / 2.0 - 0.25, width(), 0.5), toQColor(Palette::accent().opacity(0.6), appearanceOf(this)));
    }
};

// Fills one column with every phone control. The appearance argument is unnamed because nothing
// here needs it, but it must stay for the signature that twoColumns calls.
void phoneColumn(QVBoxLayout* layout, Appearance) {
    layout->addWidget(new SectionLabel("Round buttons: surface, raised, ink, fill at 44; raised and ink at 56 cast shadows"));
    auto* line = new CentreLine;
    // Giving the layout its widget at construction installs it there, so buttons added to it
    // become children of the line and are drawn over it.
    auto* buttons = new QHBoxLayout(line);
    buttons->setSpacing(12);
    // Room for the shadows, which lie outside the buttons.
    buttons->setContentsMargins(12, 12, 12, 22);
    for (RoundKind kind : {RoundKind::surface, RoundKind::raised, RoundKind::ink, RoundKind::fill})
        buttons->addWidget(new RoundButton(Icon::play, 20, {kind, 44}, "Play"));
    buttons->addWidget(new RoundButton(Icon::next, 24, {RoundKind::raised, 56}, "Next"));
    buttons->addWidget(new RoundButton(Icon::pause, 24, {RoundKind::ink, 56}, "Pause"));
    auto* down = new RoundButton(Icon::prev, 20, {RoundKind::surface, 44}, "Previous");
    down->setEnabled(false);
    buttons->addWidget(down);
    buttons->addStretch(1);
    layout->addWidget(line);

    layout->addWidget(new SectionLabel("Icon toggles: chip off, chip on, plain off, plain on (accent dot), disabled"));
    auto* toggles = row();
    // The five toggles follow the label's order. The second argument is the on state and the fifth
    // tells chip from plain; the callbacks do nothing.
    toggles->addWidget(new ToggleIconButton(Icon::shuffle, false, "Shuffle", 44, true, [] {}));
    toggles->addWidget(new ToggleIconButton(Icon::repeatAll, true, "Repeat", 44, true, [] {}));
    toggles->addWidget(new ToggleIconButton(Icon::heart, false, "Favourite", 44, false, [] {}));
    toggles->addWidget(new ToggleIconButton(Icon::heartFilled, true, "Favourite", 44, false, [] {}));
    auto* disabled = new ToggleIconButton(Icon::mic, true, "Microphone", 44, true, [] {});
    disabled->setEnabled(false);
    toggles->addWidget(disabled);
    toggles->addStretch(1);
    layout->addLayout(toggles);

    layout->addWidget(new SectionLabel("Connection pill, status pills (waiting, demo)"));
    auto* pills = row();
    pills->addWidget(new ConnectionPillLabel("Studio MacBook Pro", 36));
    auto* longName = new ConnectionPillLabel("Anna’s very long Mac name that does not fit", 36);
    // Held at 170 to force the case where the name is longer than its room.
    longName->setFixedWidth(170);
    pills->addWidget(longName);
    pills->addStretch(1);
    layout->addLayout(pills);
    auto* statuses = row();
    statuses->addWidget(new StatusPill("Looking for your Mac", StatusPill::Kind::waiting));
    statuses->addWidget(new StatusPill("Demo mode", StatusPill::Kind::demo));
    statuses->addWidget(new SearchingDots);
    statuses->addStretch(1);
    layout->addLayout(statuses);

    layout->addWidget(new SectionLabel("Card background with a glass capsule and the connection pill on it"));
    auto* card = new CardBackground(Palette::ink().opacity(0.08), QMargins(14, 12, 14, 12), 24);
    auto* cardLayout = new QHBoxLayout(card);
    // The card gets its insets through the QMargins passed above, so the layout's own default
    // margins are cleared to keep them from adding to those.
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(12);
    auto* glass = new GlassCapsule;
    // Given a fixed size because it has no content here; 32 matches the height of the pill beside
    // it.
    glass->setFixedSize(120, 32);
    cardLayout->addWidget(glass);
    cardLayout->addWidget(new ConnectionPillLabel("Studio MacBook Pro", 32));
    cardLayout->addStretch(1);
    layout->addWidget(card);

    layout->addWidget(new SectionLabel("Progress: bare, full; bare at 0 is a round dot (touch areas reach 16 beyond)"));
    // The fraction and the times have to be kept in step by hand: 0.35 of 200 seconds is 70, shown
    // as 1:10, and 0.6 is 120, shown as 2:00. The total of 200 is 3:20.
    layout->addWidget(new ProgressLine(0.35, "1:10", "3:20", true, 200, minutes, [](double) {}));
    layout->addWidget(new ProgressLine(0.6, "2:00", "3:20", false, 200, minutes, [](double) {}));
    // Shows the zero position, and passes an empty value in place of the do-nothing callback the
    // two lines above receive.
    layout->addWidget(new ProgressLine(0, "0:00", "3:20", true, 200, minutes, {}));

    layout->addWidget(new SectionLabel("Volume: knob 24, knob 0, disabled"));
    // The second argument is the knob size the label names, 24 here and 0 in the next slider, and
    // both callbacks are left empty.
    layout->addWidget(new VolumeSlider(0.55, 24, Palette::track(), 4, "Volume", {}, {}));
    layout->addWidget(new VolumeSlider(0.3, 0, Palette::track(), 6, "Speaker", {}, {}));
    auto* off = new VolumeSlider(0.7, 24, Palette::track(), 4, "Volume", {}, {});
    off->setEnabled(false);
    layout->addWidget(off);

    layout->addWidget(new SectionLabel("Placeholder covers: demo-0 to demo-4, then hashed seeds"));
    auto* covers = row(8);
    // The last seed does not have the demo-N form, so it stands for the hashed seeds in the label.
    for (const char* seed : {"demo-0", "demo-1", "demo-2", "demo-3", "demo-4", "spotify:track:42"}) {
        auto* cover = new PlaceholderCover(seed);
        cover->setFixedSize(64, 64);
        covers->addWidget(cover);
    }
    covers->addStretch(1);
    layout->addLayout(covers);
}

}  // namespace

// Has the signature of the background function twoColumns accepts, so it can replace the default
// pageBackground.
QColor phoneBackground(Appearance appearance) { return toQColor(Palette::background(), appearance); }

std::vector<Page> phonePages() {
    // phoneColumn runs once for each appearance and makes new controls each time, since a widget
    // can sit under only one parent.
    return {{"phone", [] { return twoColumns(520, phoneColumn, phoneBackground); }}};
}

}  // namespace brevanto::gallery
