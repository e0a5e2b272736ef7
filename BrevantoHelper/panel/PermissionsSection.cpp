/*
 * Turns the permission state into a card of rows, one for device control and one for each
 * installed player. setState reduces its input to a list of yes or no answers, compares it with
 * shown_ and rebuilds the rows only when they differ. A row's state is fixed when it is made, so a
 * new grant appears by replacing the rows. Clicks go out through onAllowAccessibility and
 * onAllowPlayer and alter nothing here; the next setState brings the result.
 */
#include "panel/PermissionsSection.h"

#include <QBoxLayout>

#include "controls/PillButton.h"
#include "icons/IconPath.h"
#include "panel/PanelParts.h"
#include "style/QtStyle.h"
#include "text/StringTable.h"

namespace brevanto {

// A granted row gets the tick and "Allowed" and leaves allow unused; otherwise it gets a button,
// and allow_ is set only in that case.
PermissionRow::PermissionRow(const QString& name, bool granted, std::function<void()> allow, QWidget* parent,
                             const QString& note)
    : QWidget(parent) {
    setFixedHeight(kHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    name_ = new PanelLabel(name, TextStyle::body13(), Palette::ink(), this);
    // Without a note, a stretch after the name pushes the status to the right edge; with one, the
    // column of texts has the stretch factor and does the same.
    if (note.isEmpty()) {
        row->addWidget(name_, 0, Qt::AlignVCenter);
    } else {
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        texts->addWidget(name_);
        // Cut short rather than squeeze the button beside it.
        note_ = new LineLabel(note, TextStyle::caption12().scaled(11.0 / 12.0), Palette::muted(), this);
        texts->addWidget(note_);
        row->addLayout(texts, 1);
    }
    // The note takes the free width itself.
    if (note.isEmpty()) row->addStretch(1);
    const StringTable& strings = StringTable::main();
    if (granted) {
        auto* tick = new IconView(Icon::tick, 16, this);
        tick->setColour(Palette::positive());
        auto* allowed = new PanelLabel(qtext(strings.lookup("Allowed")), TextStyle::caption12(), Palette::positive(), this);
        auto* pair = new QHBoxLayout;
        pair->setSpacing(6);
        pair->addWidget(tick, 0, Qt::AlignVCenter);
        pair->addWidget(allowed, 0, Qt::AlignVCenter);
        row->addLayout(pair);
    } else {
        allow_ = new PillButton(qtext(strings.lookup("Allow")), panelPill(PillButtonStyle::Kind::outline), this);
        // The callback is moved into the connection and lives as long as the button does; an empty
        // one makes the click do nothing.
        connect(allow_, &QAbstractButton::clicked, this, [allow = std::move(allow)] {
            if (allow) allow();
        });
        row->addWidget(allow_, 0, Qt::AlignVCenter);
    }
}

QString PermissionRow::name() const { return name_->text(); }

// Returns the whole note even when the painted line is cut, and an empty string for a row without
// one.
QString PermissionRow::note() const { return note_ ? note_->text() : QString(); }

QString PermissionsSection::deviceControlNote() {
    return qtext(StringTable::main().lookup("Accessibility is on only during calls"));
}

// "Music" is translated, while the other name is the same in every language. Any player but music
// takes that second name, so a new Player value needs its own case here.
QString PermissionsSection::playerName(Player player) {
    return player == Player::music ? qtext(StringTable::main().lookup("Music")) : QStringLiteral("Spotify");
}

PermissionsSection::PermissionsSection(QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto* title = new PanelLabel(qtext(StringTable::main().lookup("Permissions")), TextStyle::caption12(),
                                 Palette::muted(), this);
    addInset(stack, title, 0);
    // Replaces the margins addInset has just set, since the title is indented on the left only.
    // Item 0 is the title's row as long as nothing is inserted above it.
    stack->itemAt(0)->layout()->setContentsMargins(4, 0, 0, 0);
    card_ = new Card(this);
    stack->addWidget(card_);
    // The rows live in a widget of their own, so setState can clear its layout without touching
    // the card's.
    body_ = new QWidget(card_);
    auto* rows = new QVBoxLayout(body_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    card_->addRow(body_);
}

void PermissionsSection::setState(bool accessibilityTrusted, const std::vector<Player>& installed,
                                  const std::map<Player, PlayerAccess>& access) {
    // A player absent from access counts as not granted, as does any value but allowed. With music
    // and Spotify installed and only music allowed, the list is music true, Spotify false, which
    // makes three rows and two dividers. The order of installed is the order on screen.
    Shown next{accessibilityTrusted, {}};
    for (Player player : installed) {
        auto it = access.find(player);
        next.players.emplace_back(player, it != access.end() && it->second == PlayerAccess::allowed);
    }
    // An unchanged state keeps the existing widgets, so a repeated call does not replace a button
    // while it is being pressed.
    if (shown_ == next) return;
    shown_ = next;

    // Rebuilt whole: a change here is rare, and the rows are few.
    auto* rows = static_cast<QVBoxLayout*>(body_->layout());
    // The old rows are deleted once control returns to the event loop, so rows_ is emptied with
    // them to hold no pointers to them.
    clearLayout(rows);
    rows_.clear();
    dividers_ = 0;
    // Each new widget is shown at once, so the panel's measurement that follows counts it.
    auto add = [&](PermissionRow* row) {
        rows->addWidget(row);
        row->show();
        rows_.push_back(row);
    };
    add(new PermissionRow(qtext(StringTable::main().lookup("Device control")), next.trusted,
                          [this] {
                              if (onAllowAccessibility) onAllowAccessibility();
                          },
                          body_, deviceControlNote()));
    for (const auto& [player, granted] : next.players) {
        // The divider goes above each player's row, so none trails at the bottom, and with no
        // players there is none.
        auto* divider = new Divider(body_);
        rows->addWidget(divider);
        divider->show();
        ++dividers_;
        // The capture copies the player, because next is gone by the time the button is clicked.
        add(new PermissionRow(playerName(player), granted,
                              [this, player = player] {
                                  if (onAllowPlayer) onAllowPlayer(player);
                              },
                              body_));
    }
}

}  // namespace brevanto
