#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/ClientID.h"
#include "link/PairedDevice.h"
#include "link/PairingRequest.h"
#include "runtime/Executor.h"
#include "runtime/Observable.h"
#include "wire/MacControl.h"
#include "wire/NowPlaying.h"

namespace brevanto {

class AppInfo;
class HelperModel;
class Preferences;
class UserDefaults;

// The model as the panel sees it, for a panel on a loop of its own (Qt's) while the model
// runs on another (the network thread's). The fields are copies of the model's, kept on the
// panel's loop: each change of the model's field reaches its copy as a job there. The panel's
// actions go to the model's loop as jobs. So the model's fields and controllers are touched
// only on the model's loop, and the panel's only on its own. Both loops may be one loop.
//
// Made on the model's loop; the fields and methods after that on the panel's loop only.
class PanelModel : public std::enable_shared_from_this<PanelModel> {
public:
    static std::shared_ptr<PanelModel> create(std::shared_ptr<HelperModel> model, MainLoopPtr panelLoop);
    ~PanelModel();
    PanelModel(const PanelModel&) = delete;
    PanelModel& operator=(const PanelModel&) = delete;

    const MainLoopPtr& panelLoop() const { return panelLoop_; }

    // Copies of the model's fields of the same names: read and subscribe only.
    Observable<std::optional<PairingRequest>> pairing;
    Observable<std::vector<PairedDevice>> devices;
    Observable<std::map<ClientID, std::string>> connected;
    Observable<bool> accessibilityTrusted;
    Observable<std::map<Player, PlayerAccess>> playerAccess;
    Observable<std::vector<Player>> installedPlayers;
    Observable<bool> opensAtLogin;
    Observable<bool> allowNewPhones;
    Observable<bool> coverLookup;
    Observable<bool> checkUpdates;
    Observable<std::optional<std::string>> update;
    Observable<std::vector<SwitchState>> switchStates;
    // The three the panel changes too, through the setters below: the change shows here at
    // once and reaches the model after; what the model says meanwhile is not shown over it.
    Observable<bool> panelOpen;
    Observable<bool> wantsPanel;
    Observable<bool> wantsPanelClosed;

    // Safe on any thread: the version never changes, the settings and preferences allow it.
    // The settings live as long as the model.
    const std::shared_ptr<AppInfo>& appInfo() const { return appInfo_; }
    UserDefaults& defaults() const { return *defaults_; }
    const std::shared_ptr<Preferences>& preferences() const { return preferences_; }

    // The panel opened or closed: the model's `panelOpen`, then its polling.
    void setPanelOpen(bool open);
    void setWantsPanel(bool wanted);
    void setWantsPanelClosed(bool wanted);

    // The model's actions of the same names, run on its loop.
    void refreshPermissions();
    void perform(MacAction action);
    void setSwitch(MacSwitch which, bool on);
    void allowSwitch(MacSwitch which);
    void requestAccess(Player player);
    void promptForAccessibility();
    void checkForUpdatesNow();
    void forget(const std::string& deviceID);
    void setOpensAtLogin(bool on);
    void setAllowNewPhones(bool on);
    void setCoverLookup(bool on);
    void setCheckUpdates(bool on);
    void revealLog();
    void allowPairing();
    void declinePairing();

private:
    struct ModelSide;

    PanelModel(std::shared_ptr<HelperModel> model, MainLoopPtr panelLoop);
    void mirror();
    template <class T>
    void follow(Observable<T> HelperModel::*field, Observable<T> PanelModel::*copy, int PanelModel::*writes = nullptr);
    void write(Observable<bool> HelperModel::*field, Observable<bool> PanelModel::*copy, int PanelModel::*writes,
               bool value, bool thenPoll);
    template <class F>
    void onModel(F&& action);

    MainLoopPtr modelLoop_;
    MainLoopPtr panelLoop_;
    std::shared_ptr<AppInfo> appInfo_;
    UserDefaults* defaults_ = nullptr;
    std::shared_ptr<Preferences> preferences_;
    // The model and the subscriptions to its fields: touched on the model's loop only, and let
    // go there.
    std::shared_ptr<ModelSide> modelSide_;
    // Changes of panelOpen, wantsPanel and wantsPanelClosed on their way to the model.
    int panelOpenWrites_ = 0;
    int wantsPanelWrites_ = 0;
    int wantsPanelClosedWrites_ = 0;
};

}  // namespace brevanto
