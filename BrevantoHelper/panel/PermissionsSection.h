#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "wire/NowPlaying.h"

class QVBoxLayout;

namespace brevanto {

class Card;
class LineLabel;
class PanelLabel;
class PillButton;

// One permission: its name (with a short note under it where one is given), then a tick with
// "Allowed" or an "Allow" button. 40 high.
class PermissionRow : public QWidget {
public:
    static constexpr int kHeight = 40;

    PermissionRow(const QString& name, bool granted, std::function<void()> allow, QWidget* parent = nullptr,
                  const QString& note = {});
    QString name() const;
    // Empty when the row has none.
    QString note() const;
    bool granted() const { return allow_ == nullptr; }
    // None once granted.
    PillButton* allowButton() const { return allow_; }

private:
    PanelLabel* name_;
    LineLabel* note_ = nullptr;
    PillButton* allow_ = nullptr;
};

// "Permissions" over a card: device control first, then each installed player behind a divider.
class PermissionsSection : public QWidget {
public:
    explicit PermissionsSection(QWidget* parent = nullptr);

    void setState(bool accessibilityTrusted, const std::vector<Player>& installed,
                  const std::map<Player, PlayerAccess>& access);

    const std::vector<PermissionRow*>& rows() const { return rows_; }
    int dividers() const { return dividers_; }
    Card* card() const { return card_; }

    std::function<void()> onAllowAccessibility;
    std::function<void(Player)> onAllowPlayer;

    // "Music" from the string table, "Spotify" as it is.
    static QString playerName(Player player);
    // What the device-control row says of calls: the desktop's accessibility is turned on only
    // while a call app's buttons are read.
    static QString deviceControlNote();

private:
    struct Shown {
        bool trusted = false;
        std::vector<std::pair<Player, bool>> players;
        bool operator==(const Shown&) const = default;
    };

    Card* card_;
    QWidget* body_ = nullptr;
    std::vector<PermissionRow*> rows_;
    int dividers_ = 0;
    std::optional<Shown> shown_;
};

}  // namespace brevanto
