#pragma once

// The update notice, the paired phones and the settings: three cards whose switches and
// buttons show what the model holds and hand every change to it.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/PairedDevice.h"
#include "panel/PanelParts.h"

namespace brevanto {

class BrevantoToggle;
class FoldRow;
class LogRow;
class PillButton;

// "Update available" with the version, and "Install".
class UpdateCard : public Card {
public:
    static constexpr int kHeight = 52;

    explicit UpdateCard(QWidget* parent = nullptr);
    void setVersion(const std::string& version);
    PanelLabel* version() const { return version_; }
    PillButton* installButton() const { return install_; }

    std::function<void()> onInstall;

private:
    PanelLabel* version_;
    PillButton* install_;
};

// A card whose fold row opens onto rows that slide in with the fold spring. Its rows sit in
// the card's full width less 14 on each side; the fold row's highlight reaches 10 beyond.
class FoldCard : public Card {
public:
    FoldCard(const QString& title, QWidget* parent = nullptr);

    // Opens or closes, moving the chevron and the rows with the spring when `animated`.
    void setOpen(bool open, bool animated);
    bool isOpen() const;
    FoldRow* foldRow() const { return fold_; }
    FoldBody* body() const { return body_; }

    // Called when the fold row is clicked.
    std::function<void()> onToggle;

protected:
    // Adds a row under the fold, `outset` beyond the card's padding.
    void addBodyRow(QWidget* row, int outset = 0);

private:
    FoldRow* fold_;
    FoldBody* body_;
};

// One paired phone: its name on one line and "Remove". 40 high.
class DeviceRow : public QWidget {
public:
    static constexpr int kHeight = 40;

    DeviceRow(const PairedDevice& device, std::function<void()> remove, QWidget* parent = nullptr);
    const std::string& id() const { return id_; }
    LineLabel* name() const { return name_; }
    PillButton* removeButton() const { return remove_; }

private:
    std::string id_;
    LineLabel* name_;
    PillButton* remove_;
};

// "Paired iPhones" with their count, opening onto one row per phone.
class DevicesCard : public FoldCard {
public:
    explicit DevicesCard(QWidget* parent = nullptr);
    void setDevices(const std::vector<PairedDevice>& devices);
    const std::vector<DeviceRow*>& rows() const { return rows_; }

    std::function<void(const std::string& id)> onRemove;

private:
    std::vector<PairedDevice> shown_;
    std::vector<DeviceRow*> rows_;
};

// "Settings", opening onto four switches, the note under "Allow new iPhones" while it is
// off, "Show log" and the version line with "Check now".
class SettingsCard : public FoldCard {
public:
    struct State {
        bool opensAtLogin = false;
        bool allowNewPhones = true;
        bool coverLookup = true;
        bool checkUpdates = true;
        std::string version;
        std::optional<std::int64_t> build;
    };

    explicit SettingsCard(QWidget* parent = nullptr);
    void setState(const State& state);

    BrevantoToggle* openAtLogin() const { return toggles_[0]; }
    BrevantoToggle* allowNewPhones() const { return toggles_[1]; }
    BrevantoToggle* coverLookup() const { return toggles_[2]; }
    BrevantoToggle* checkUpdates() const { return toggles_[3]; }
    QWidget* note() const { return note_; }
    LogRow* logRow() const { return log_; }
    PanelLabel* versionText() const { return version_; }
    PillButton* checkNowButton() const { return checkNow_; }

    // Each switch asks for its other state; the switch then shows what the model holds.
    std::function<void(bool)> onOpensAtLogin;
    std::function<void(bool)> onAllowNewPhones;
    std::function<void(bool)> onCoverLookup;
    std::function<void(bool)> onCheckUpdates;
    std::function<void()> onRevealLog;
    std::function<void()> onCheckNow;

    // "Version 1.3 (42)", or "-" for a missing build number.
    static std::string versionText(const std::string& version, std::optional<std::int64_t> build);

private:
    BrevantoToggle* addToggle(const char* key, std::function<void(bool)>* setter);

    std::vector<BrevantoToggle*> toggles_;
    QWidget* note_;
    LogRow* log_;
    PanelLabel* version_;
    PillButton* checkNow_;
};

}  // namespace brevanto
