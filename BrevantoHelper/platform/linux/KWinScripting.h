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

// KDE Plasma's KWin through its scripting D-Bus interface (org.kde.KWin /Scripting): every
// read and request is a short script that KWin loads, runs and unloads, and that answers by
// calling back an object this connection exports ("Report"); only KWin's own answers count.
// The script reads the windows (pid, desktop file, class, caption, frame with decorations,
// stacking) and the screens with their work areas, or sets one window's frame, minimised state
// or activation. KWin's window ids (UUIDs) are mapped to small numbers kept for as long as the
// window lives. Every call waits at most two seconds.
class KWinScripting final : public Compositor {
public:
    // None when no session bus answers or KWin does not own its name on it.
    static std::shared_ptr<KWinScripting> connect();
    ~KWinScripting() override;
    KWinScripting(const KWinScripting&) = delete;
    KWinScripting& operator=(const KWinScripting&) = delete;

    std::optional<WindowTable> read() override;
    bool setFrame(const DesktopWindow& window, std::optional<AXPoint> position, std::optional<AXSize> size) override;
    bool focus(const DesktopWindow& window) override;
    bool minimize(const DesktopWindow& window) override;
    bool restore(const DesktopWindow& window) override;
    std::string describe() const override { return "KWin scripting"; }

private:
    struct Bus;
    explicit KWinScripting(std::unique_ptr<Bus> bus);
    // Runs the script for `request` and gives its report; none when KWin did not answer.
    std::optional<std::string> run(const nlohmann::json& request);
    bool act(const DesktopWindow& window, nlohmann::json request);

    std::unique_ptr<Bus> bus_;
    std::mutex mutex_;
    std::map<std::string, std::uint32_t> ids_;  // KWin's ids of the windows last read
    std::uint32_t nextID_ = 1;
};

}  // namespace brevanto
