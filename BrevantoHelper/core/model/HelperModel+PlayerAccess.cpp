// The menu's request for a player's automation permission.
#include "core/model/HelperModel.h"
#include "platform/AppCatalog.h"
#include "platform/SettingsPanes.h"

namespace brevanto {

namespace {

// Time for a player that was just started to answer scripts.
constexpr Duration kLaunchWait = std::chrono::seconds(2);

void askAccess(std::weak_ptr<HelperModel> weak, Player player, std::function<void()> done) {
    auto model = weak.lock();
    if (!model) return;
    model->nowPlaying()->scripts()->access(player, false, [weak, player, done](std::optional<PlayerAccess> answer) {
        auto model = weak.lock();
        if (!model) return;
        auto finish = [weak, done] {
            if (auto model = weak.lock()) model->refreshPermissions();
            if (done) done();
        };
        if (!answer || *answer == PlayerAccess::denied) {
            // Refused or unreadable: only the user can change it, in the settings.
            if (const auto& panes = model->platform().settingsPanes) panes->open(SettingsPane::automation);
            finish();
            return;
        }
        model->nowPlaying()->requestAccess(player, finish);
    });
}

}  // namespace

// A player that does not run is started in the background first, so that it can answer.
void HelperModel::requestAccess(Player player, std::function<void()> done) {
    std::weak_ptr<HelperModel> weak = weak_from_this();
    const auto& catalog = platform().appCatalog;
    std::optional<std::string> path;
    if (!nowPlaying_->scripts()->isRunning(player) && catalog) path = catalog->applicationPath(std::string(bundleID(player)));
    if (!path) {
        mainLoop()->post([weak, player, done = std::move(done)] { askAccess(weak, player, done); });
        return;
    }
    catalog->openApplicationInBackground(*path, [weak, player, done = std::move(done)](std::optional<std::string>) {
        auto model = weak.lock();
        if (!model) return;
        model->mainLoop()->postAfter(kLaunchWait, [weak, player, done] { askAccess(weak, player, done); });
    });
}

}  // namespace brevanto
