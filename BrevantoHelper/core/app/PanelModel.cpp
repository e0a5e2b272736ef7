/*
 * Carries state and actions between the model's loop and the panel's. A change of a model field is
 * copied by value into a job on the panel's loop, which sets the panel's copy; a panel action
 * becomes a job on the model's loop. Three flags go both ways: write shows the panel's value at
 * once and counts it as under way, and until that count is back to zero follow holds back what the
 * model reports. Queued jobs hold the panel and the model weakly, so they do not prolong the life
 * of either.
 */
#include "core/app/PanelModel.h"

#include <utility>

#include "core/model/HelperModel.h"
#include "core/model/PairingAnswers.h"

namespace brevanto {

// Shared so that jobs on the model's loop can watch it through a weak_ptr, and so that the
// destructor can hand it over whole.
struct PanelModel::ModelSide {
    // Kept alive by its owner (the delegate), not by the panel.
    std::weak_ptr<HelperModel> model;
    std::vector<Subscription> subscriptions;
};

std::shared_ptr<PanelModel> PanelModel::create(std::shared_ptr<HelperModel> model, MainLoopPtr panelLoop) {
    std::shared_ptr<PanelModel> made(new PanelModel(std::move(model), std::move(panelLoop)));
    // Not done in the constructor: follow needs weak_from_this, which is empty until a shared_ptr
    // owns the object.
    made->mirror();
    return made;
}

PanelModel::PanelModel(std::shared_ptr<HelperModel> model, MainLoopPtr panelLoop)
    : modelLoop_(model->mainLoop()),
      panelLoop_(std::move(panelLoop)),
      appInfo_(model->appInfo()),
      defaults_(&model->defaults()),
      preferences_(model->platform().preferences),
      modelSide_(std::make_shared<ModelSide>()) {
    modelSide_->model = model;
}

PanelModel::~PanelModel() {
    // The subscriptions belong to the model's fields: they end on the model's loop.
    if (modelLoop_->isCurrent()) return;
    // The job does nothing but own the side: when it is destroyed on the model's loop, the
    // subscriptions end there.
    modelLoop_->post([side = std::move(modelSide_)] {});
}

template <class T>
void PanelModel::follow(Observable<T> HelperModel::*field, Observable<T> PanelModel::*copy, int PanelModel::*writes) {
    HelperModel& model = *modelSide_->model.lock();
    (this->*copy).set(*(model.*field));
    std::weak_ptr<PanelModel> weak = weak_from_this();
    // Runs where the model's field changes, so it touches no panel field itself and passes a copy
    // of the value on.
    modelSide_->subscriptions.push_back((model.*field).subscribe([weak, loop = panelLoop_, copy, writes](const T& value) {
        loop->post([weak, copy, writes, value] {
            auto self = weak.lock();
            if (!self) return;
            // The panel's own change is on its way: the model's answer to it decides.
            if (writes != nullptr && self.get()->*writes > 0) return;
            (self.get()->*copy).set(value);
        });
    }));
}

void PanelModel::mirror() {
    follow(&HelperModel::pairing, &PanelModel::pairing);
    follow(&HelperModel::devices, &PanelModel::devices);
    follow(&HelperModel::connected, &PanelModel::connected);
    follow(&HelperModel::accessibilityTrusted, &PanelModel::accessibilityTrusted);
    follow(&HelperModel::playerAccess, &PanelModel::playerAccess);
    follow(&HelperModel::installedPlayers, &PanelModel::installedPlayers);
    follow(&HelperModel::opensAtLogin, &PanelModel::opensAtLogin);
    follow(&HelperModel::allowNewPhones, &PanelModel::allowNewPhones);
    follow(&HelperModel::coverLookup, &PanelModel::coverLookup);
    follow(&HelperModel::checkUpdates, &PanelModel::checkUpdates);
    follow(&HelperModel::update, &PanelModel::update);
    follow(&HelperModel::switchStates, &PanelModel::switchStates);
    follow(&HelperModel::panelOpen, &PanelModel::panelOpen, &PanelModel::panelOpenWrites_);
    follow(&HelperModel::wantsPanel, &PanelModel::wantsPanel, &PanelModel::wantsPanelWrites_);
    follow(&HelperModel::wantsPanelClosed, &PanelModel::wantsPanelClosed, &PanelModel::wantsPanelClosedWrites_);
}

template <class F>
void PanelModel::onModel(F&& action) {
    // The side is looked up only when the job runs. If the panel has let it go or the model is
    // gone, the action is dropped without a report; otherwise the locked pointer keeps the model
    // alive for the call.
    std::weak_ptr<ModelSide> weak = modelSide_;
    modelLoop_->post([weak, action = std::forward<F>(action)] {
        auto side = weak.lock();
        if (!side) return;
        if (auto model = side->model.lock()) action(*model);
    });
}

void PanelModel::write(Observable<bool> HelperModel::*field, Observable<bool> PanelModel::*copy,
                       int PanelModel::*writes, bool value, bool thenPoll) {
    (this->*copy).set(value);
    // Example: true then false in quick succession raises the count to 2. The first answer lowers
    // it to 1 and is not shown, the second lowers it to 0 and sets the copy. Without the count the
    // first answer would turn the copy back to true for a moment.
    ++(this->*writes);
    std::weak_ptr<PanelModel> weak = weak_from_this();
    // Held weakly: a job left waiting on the panel's own loop must not keep that loop alive.
    std::weak_ptr<MainLoop> panelLoop = panelLoop_;
    onModel([weak, panelLoop, field, copy, writes, value, thenPoll](HelperModel& model) {
        (model.*field).set(value);
        if (thenPoll) model.updatePolling();
        // By now the model has the change; if the panel's loop is gone, just the answer is left
        // out.
        auto loop = panelLoop.lock();
        if (!loop) return;
        // What the model holds once it has taken the change (an observer may have changed it
        // again) is what the panel shows when no other change of its own is under way.
        loop->post([weak, copy, writes, now = *(model.*field)] {
            auto self = weak.lock();
            if (!self) return;
            if (--(self.get()->*writes) == 0) (self.get()->*copy).set(now);
        });
    });
}

void PanelModel::setPanelOpen(bool open) {
    write(&HelperModel::panelOpen, &PanelModel::panelOpen, &PanelModel::panelOpenWrites_, open, true);
}

void PanelModel::setWantsPanel(bool wanted) {
    write(&HelperModel::wantsPanel, &PanelModel::wantsPanel, &PanelModel::wantsPanelWrites_, wanted, false);
}

void PanelModel::setWantsPanelClosed(bool wanted) {
    write(&HelperModel::wantsPanelClosed, &PanelModel::wantsPanelClosed, &PanelModel::wantsPanelClosedWrites_, wanted,
          false);
}

void PanelModel::refreshPermissions() {
    onModel([](HelperModel& model) { model.refreshPermissions(); });
}

void PanelModel::perform(MacAction action) {
    onModel([action](HelperModel& model) { model.perform(action); });
}

void PanelModel::setSwitch(MacSwitch which, bool on) {
    onModel([which, on](HelperModel& model) { model.setSwitch(which, on); });
}

void PanelModel::allowSwitch(MacSwitch which) {
    onModel([which](HelperModel& model) { model.allowSwitch(which, {}); });
}

void PanelModel::requestAccess(Player player) {
    onModel([player](HelperModel& model) { model.requestAccess(player); });
}

void PanelModel::promptForAccessibility() {
    onModel([](HelperModel& model) { model.promptForAccessibility(); });
}

void PanelModel::checkForUpdatesNow() {
    onModel([](HelperModel& model) { model.checkForUpdatesNow(); });
}

void PanelModel::forget(const std::string& deviceID) {
    // Captured by copy, as the caller's string may be gone when the job runs.
    onModel([deviceID](HelperModel& model) { model.forget(deviceID); });
}

void PanelModel::setOpensAtLogin(bool on) {
    // The panel's copy is not touched here: it changes when the model's field does and follow
    // passes that on.
    onModel([on](HelperModel& model) { model.setOpensAtLogin(on); });
}

void PanelModel::setAllowNewPhones(bool on) {
    onModel([on](HelperModel& model) { model.setAllowNewPhones(on); });
}

void PanelModel::setCoverLookup(bool on) {
    onModel([on](HelperModel& model) { model.setCoverLookup(on); });
}

void PanelModel::setCheckUpdates(bool on) {
    onModel([on](HelperModel& model) { model.setCheckUpdates(on); });
}

void PanelModel::revealLog() {
    onModel([](HelperModel& model) { model.revealLog(); });
}

void PanelModel::allowPairing() {
    // The qualified name is needed: inside the class, allowPairing means this method, which takes
    // no model.
    onModel([](HelperModel& model) { brevanto::allowPairing(model); });
}

void PanelModel::declinePairing() {
    onModel([](HelperModel& model) { brevanto::declinePairing(model); });
}

}  // namespace brevanto
