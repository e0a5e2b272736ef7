#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/linux/CompositorWindows.h"

namespace brevanto {

// sway and other i3-compatible compositors through their IPC socket (SWAYSOCK): i3-ipc framed
// messages, the tree for the windows (pid, app id, title, rectangle) and the outputs for the
// monitors, commands by container id to float, move, resize, focus and minimise to the
// scratchpad. One connection, opened again when it broke; every answer waits at most two
// seconds.
class SwayIpc final : public Compositor {
public:
    // None when nothing answers on `socketPath`.
    static std::shared_ptr<SwayIpc> connect(const std::string& socketPath);
    ~SwayIpc() override;
    SwayIpc(const SwayIpc&) = delete;
    SwayIpc& operator=(const SwayIpc&) = delete;

    std::optional<WindowTable> read() override;
    bool setFrame(const DesktopWindow& window, std::optional<AXPoint> position, std::optional<AXSize> size) override;
    bool focus(const DesktopWindow& window) override;
    bool minimize(const DesktopWindow& window) override;
    bool restore(const DesktopWindow& window) override;
    std::string describe() const override { return "sway IPC"; }

    // The table that a tree and an output list describe: windows front to back (the focused
    // one, the shown floating ones, the shown tiled ones, other workspaces', the scratchpad's),
    // frames grown by their title bars, scratchpad windows minimised; the outputs that are on,
    // each with its shown workspace as the work area. `floating` gets each window's floating
    // state.
    static WindowTable table(const nlohmann::json& tree, const nlohmann::json& outputs,
                             std::map<std::uint32_t, bool>* floating = nullptr);

private:
    explicit SwayIpc(std::string socketPath);
    // One message and its answer; none when the compositor did not answer in time.
    std::optional<std::string> exchange(std::uint32_t type, const std::string& payload);
    // Runs `command` on the container; true when every part of it succeeded.
    bool run(std::uint32_t id, const std::string& command);
    int open();

    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
    std::map<std::uint32_t, bool> floating_;         // as of the last read
    std::map<std::uint32_t, bool> tiledBeforeHiding_;  // windows taken to the scratchpad here
};

}  // namespace brevanto
