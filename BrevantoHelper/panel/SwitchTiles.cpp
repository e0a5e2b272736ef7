/*
 * Turns switch states into tile specs and shows them as a two-column grid of buttons. The specs
 * and the buttons are parallel lists: setTiles brings both to the same length, and a click carries
 * only its index, which is looked up in the specs held at that moment. While the count stays the
 * same the buttons are kept and only their icon, text and fill are updated.
 */
#include "panel/SwitchTiles.h"

#include <QGridLayout>
#include <algorithm>

#include "wire/Codec.h"
#include "menu/MacSwitchLabels.h"
#include "menu/MenuTile.h"
#include "style/QtStyle.h"

namespace brevanto {

std::vector<TileSpec> switchTiles(const std::vector<SwitchState>& states) {
    std::vector<TileSpec> tiles;
    for (MacSwitch which : codec::allCases<MacSwitch>()) {
        SwitchState state{which, false, false};
        auto it = std::find_if(states.begin(), states.end(), [&](const SwitchState& s) { return s.id == which; });
        if (it != states.end()) state = *it;
        // A switch that is on but still needs permission is not filled; the label gets both flags
        // and can tell the cases apart.
        tiles.push_back(TileSpec{MacSwitchLabels::icon(which),
                                 MacSwitchLabels::label(which, state.on, state.needsPermission),
                                 state.on && !state.needsPermission, state, std::nullopt});
    }
    for (MacAction action : codec::allCases<MacAction>()) {
        tiles.push_back(
            TileSpec{MacSwitchLabels::icon(action), MacSwitchLabels::label(action), false, std::nullopt, action});
    }
    return tiles;
}

SwitchTiles::SwitchTiles(QWidget* parent) : QWidget(parent), grid_(new QGridLayout(this)) {
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(kSpacing);
    grid_->setVerticalSpacing(kSpacing);
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SwitchTiles::rebuild(std::size_t count) {
    // Deleting a widget also takes it out of the layout and drops its connections, so only the
    // pointers are left to clear.
    for (MenuTile* tile : tiles_) delete tile;
    tiles_.clear();
    delete filler_;
    filler_ = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        auto* tile = new MenuTile(Icon::mac, QString(), false, this);
        connect(tile, &QAbstractButton::clicked, this, [this, i] { clicked(i); });
        // Cells are centred: a tile keeps its own height in a taller row.
        grid_->addWidget(tile, static_cast<int>(i / 2), static_cast<int>(i % 2), Qt::AlignVCenter);
        // Shown now, not later from the event queue, so the panel's measurement counts it.
        tile->show();
        tiles_.push_back(tile);
    }
    // With 3 tiles the last one sits at row 1, column 0, and the filler takes row 3 / 2 = 1,
    // column 1.
    if (count % 2 == 1) {
        filler_ = new QWidget(this);
        filler_->setFixedHeight(1);
        filler_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        grid_->addWidget(filler_, static_cast<int>(count / 2), 1, Qt::AlignVCenter);
        filler_->show();
    }
}

void SwitchTiles::setTiles(std::vector<TileSpec> tiles) {
    // Must come before the loop, which indexes tiles_ by the new specs' positions; rebuild leaves
    // the new tiles blank for it to fill.
    if (tiles.size() != tiles_.size()) rebuild(tiles.size());
    specs_ = std::move(tiles);
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        MenuTile* tile = tiles_[i];
        tile->setIcon(specs_[i].icon);
        if (tile->text() != qtext(specs_[i].text)) tile->setTileText(qtext(specs_[i].text));
        tile->setFilled(specs_[i].filled);
    }
}

void SwitchTiles::clicked(std::size_t index) {
    if (index >= specs_.size()) return;
    // A copy, because a handler may call setTiles, which replaces specs_ while the spec is still
    // in use.
    const TileSpec spec = specs_[index];
    if (spec.state && onSwitch) onSwitch(*spec.state);
    if (spec.action && onAction) onAction(*spec.action);
}

}  // namespace brevanto
