// Updater hooks: the framework keeps the automatic-check setting; the model mirrors it in
// `checkUpdates` and announces what the framework finds in `update`.
#include <variant>

#include "core/model/HelperModel.h"
#include "core/updater/HelperUpdater.h"

namespace brevanto {

void HelperModel::setUpUpdater() {
    UpdaterFrameworkFactory makeController = env_.makeUpdater;
    if (!makeController) {
        makeController = [loop = env_.mainLoop, settings = env_.defaults](std::weak_ptr<UpdaterDelegate> updater,
                                                                         std::weak_ptr<UserDriverDelegate> driver) {
            return std::make_unique<SimulatedUpdater>(loop, settings, std::move(updater), std::move(driver));
        };
    }
    auto hook = HelperUpdater::make(env_.mainLoop, appInfo_, makeController);

    // Older helpers kept the choice themselves; the framework keeps it now. Only a Boolean
    // is moved; anything else under the key is left alone.
    if (auto stored = defaults().value(DefaultsKey::checkUpdates); stored && std::holds_alternative<bool>(*stored)) {
        hook->controller().setAutomaticallyChecksForUpdates(std::get<bool>(*stored));
        defaults().remove(DefaultsKey::checkUpdates);
    }
    checkUpdates.set(hook->controller().automaticallyChecksForUpdates());

    std::weak_ptr<HelperModel> weak = weak_from_this();
    hook->onAvailable = [weak](const std::optional<std::string>& version) {
        if (auto model = weak.lock()) model->updateAvailable(version);
    };
    updater_ = hook;
    updater_->controller().start();
}

void HelperModel::updateAvailable(const std::optional<std::string>& version) { update.set(version); }

}  // namespace brevanto
