#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "icons/Icon.h"
#include "wire/MacControl.h"

class QGridLayout;

namespace brevanto {

class MenuTile;

// What one tile shows and what it acts on: a switch in the state it had when the tile was
// built, or an action.
struct TileSpec {
    Icon icon = Icon::mac;
    std::string text;
    bool filled = false;
    std::optional<SwitchState> state;
    std::optional<MacAction> action;
};

// One tile per switch in declaration order (a switch the list lacks is off and needs no
// permission), then lock and sleep.
std::vector<TileSpec> switchTiles(const std::vector<SwitchState>& states);

// The two-column grid of tiles, 6 points apart both ways; an odd count ends with a clear cell
// one point high.
class SwitchTiles : public QWidget {
public:
    static constexpr int kSpacing = 6;

    explicit SwitchTiles(QWidget* parent = nullptr);

    void setTiles(std::vector<TileSpec> tiles);
    const std::vector<MenuTile*>& tiles() const { return tiles_; }
    const std::vector<TileSpec>& specs() const { return specs_; }
    // The clear cell after an odd count, else none.
    QWidget* filler() const { return filler_; }

    std::function<void(const SwitchState&)> onSwitch;
    std::function<void(MacAction)> onAction;

private:
    void rebuild(std::size_t count);
    void clicked(std::size_t index);

    QGridLayout* grid_;
    std::vector<MenuTile*> tiles_;
    std::vector<TileSpec> specs_;
    QWidget* filler_ = nullptr;
};

}  // namespace brevanto
