#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menu/QuitRow.h"
#include "panel/Promotion.h"
#include "runtime/Observable.h"
#include "wire/MacControl.h"
#include "wire/NowPlaying.h"

class QScrollArea;

namespace brevanto {

class PanelModel;
class FrameTicker;
class PairingCard;
class SwitchTiles;
class PermissionsSection;
class UpdateCard;
class DevicesCard;
class SettingsCard;
class PanelLabel;
class ConnectionDot;
class LavaBackdrop;
class PanelOverlay;

// The whole content of the panel under the status icon, bound to the model: the header with
// the connection, the pairing request, the switches, permissions, update, paired phones,
// settings, the promotion list and the quit row, in one scroll view 320 points wide whose
// height follows the content up to the screen's limit. It shows what the model holds and
// hands every action to the model; only the folds, hover and the promotion's position are
// its own. The panel's loop only.
class MenuView : public QWidget {
public:
    static constexpr int kWidth = 320;
    static constexpr int kInitialContentHeight = 480;
    static constexpr double kScreenMargin = 24;
    static constexpr double kNoScreenLimit = 876;
    static constexpr double kCornerRadius = 20;
    static constexpr int kSpacing = 14;
    static constexpr int kPaddingTop = 18;
    static constexpr int kPaddingSide = 14;
    static constexpr int kPaddingBottom = 8;

    // What the view takes from its surroundings; each has a default for the running helper.
    struct Options {
        // The height of the main screen's visible area, none without a screen. Unset: the
        // screen of the view's window, else the primary one.
        std::function<std::optional<double>()> screenHeight;
        // Unset: the desktop's handler for links.
        LinkOpener openLink;
        // The desktop's reduce-motion setting. Unset: the platform's preferences, else off.
        std::function<bool()> reduceMotion;
        // How the quit row ends the application. Unset: the application's normal quit.
        QuitRow::Terminator terminate;
    };

    explicit MenuView(std::shared_ptr<PanelModel> model, QWidget* parent = nullptr);
    MenuView(std::shared_ptr<PanelModel> model, Options options, QWidget* parent = nullptr);
    ~MenuView() override;

    // Width 320; height the smaller of the limit and the measured content.
    QSize sizeHint() const override;

    // The last measured height of the content, 480 before the first measurement.
    double contentHeight() const { return contentHeight_; }
    // The screen's visible height less 24, or 876 without a screen.
    double heightLimit() const;

    bool devicesOpen() const { return devicesOpen_; }
    bool settingsOpen() const { return settingsOpen_; }
    // Opens or closes a fold, with the fold spring when `animated`.
    void setDevicesOpen(bool open, bool animated);
    void setSettingsOpen(bool open, bool animated);

    // The names of the sections on show, top to bottom: header, pairing, tiles, permissions,
    // update, devices, settings, promotion, quit.
    QStringList visibleSections() const;

    // Opens one of the promotion list's links, then asks for the panel to close.
    void openLink(const std::string& url);

    // Reads the model and shows it, then measures. Changes of the model schedule one of these
    // on the panel's loop; tests may call it directly.
    void refresh();

    QWidget* content() const { return content_; }
    QScrollArea* scrollArea() const { return scroll_; }
    PairingCard* pairingCard() const { return pairing_; }
    SwitchTiles* tiles() const { return tiles_; }
    PermissionsSection* permissions() const { return permissions_; }
    UpdateCard* updateCard() const { return update_; }
    DevicesCard* devicesCard() const { return devices_; }
    SettingsCard* settingsCard() const { return settings_; }
    MoreFromZentrovia* promotion() const { return promotion_; }
    QuitRow* quitRow() const { return quit_; }
    PanelLabel* connectionText() const { return connectionText_; }
    ConnectionDot* connectionDot() const { return connectionDot_; }
    QWidget* section(const QString& name) const;
    const std::shared_ptr<FrameTicker>& frameTicker() const { return ticker_; }
    LavaBackdrop& backdrop() const { return *backdrop_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void observe();
    void scheduleRefresh();
    void panelOpenChanged(bool open);
    // Ticks the backdrop while the panel is open, redrawing only while it can be seen.
    void startBackdrop();
    void measure();
    void tap(const SwitchState& state);
    void requestPlayerAccess(Player player);
    void declinePairing();
    void allowPairing();

    std::shared_ptr<PanelModel> model_;
    Options options_;
    std::shared_ptr<FrameTicker> ticker_;
    std::unique_ptr<LavaBackdrop> backdrop_;
    std::vector<Subscription> subscriptions_;
    bool refreshPending_ = false;
    // Set by the first refresh; until then the sections are empty and not worth measuring.
    bool refreshed_ = false;

    double contentHeight_ = kInitialContentHeight;
    bool devicesOpen_ = false;
    bool settingsOpen_ = false;

    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    PanelOverlay* overlay_ = nullptr;
    std::vector<std::pair<QString, QWidget*>> sections_;
    ConnectionDot* connectionDot_ = nullptr;
    PanelLabel* connectionText_ = nullptr;
    PairingCard* pairing_ = nullptr;
    SwitchTiles* tiles_ = nullptr;
    PermissionsSection* permissions_ = nullptr;
    UpdateCard* update_ = nullptr;
    DevicesCard* devices_ = nullptr;
    SettingsCard* settings_ = nullptr;
    MoreFromZentrovia* promotion_ = nullptr;
    QuitRow* quit_ = nullptr;
};

// The header's dot: filled in `positive` while a phone is connected, else a muted ring.
class ConnectionDot : public QWidget {
public:
    explicit ConnectionDot(QWidget* parent = nullptr);
    void setConnected(bool connected);
    bool connected() const { return connected_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool connected_ = false;
};

}  // namespace brevanto
