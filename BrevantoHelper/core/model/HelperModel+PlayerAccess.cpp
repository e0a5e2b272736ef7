// The menu's request for a player's automation permission.
#include "core/model/HelperModel.h"

namespace brevanto {

// The engine asks for the permission, or opens the settings when it was refused; the panel
// sees the answer in the permissions refreshed afterwards.
void HelperModel::requestAccess(Player player, std::function<void()> done) {
    std::weak_ptr<HelperModel> weak = weak_from_this();
    nowPlaying->requestAccess(player, [weak, done = std::move(done)] {
        if (auto model = weak.lock()) model->refreshPermissions();
        if (done) done();
    });
}

}  // namespace brevanto
