#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Workspace.h"
#include "platform/linux/Spawn.h"

namespace brevanto {

class BackgroundPool;

// The freedesktop form: org.freedesktop.FileManager1.ShowItems on the session bus, else
// xdg-open on the file's folder. The work runs off the main loop, since the bus call may wait
// for a file manager to be started.
class DesktopWorkspace final : public Workspace {
public:
    // Asks the file manager to show the item at a file:// URI; false when no one answered.
    using ShowItems = std::function<bool(const std::string& uri)>;

    // Unset arguments take the real forms: a small pool of the workspace's own, the session
    // bus, and spawnDetached().
    explicit DesktopWorkspace(std::shared_ptr<BackgroundPool> pool = nullptr, ShowItems showItems = {},
                              Spawner spawner = {});

    void revealFile(const std::filesystem::path& file) override;
    void openFolder(const std::filesystem::path& folder) override;

    // "file://" and the absolute path, every byte but the unreserved ones and "/" percent-encoded.
    static std::string fileURI(const std::filesystem::path& path);
    // ShowItems over sd-bus on the user's session bus.
    static bool showItemsOverSessionBus(const std::string& uri);

private:
    std::shared_ptr<BackgroundPool> pool_;
    ShowItems showItems_;
    Spawner spawner_;
};

}  // namespace brevanto
