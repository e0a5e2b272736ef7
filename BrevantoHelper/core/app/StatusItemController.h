#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/Observable.h"
#include "wire/WindowSnapshot.h"

namespace brevanto {

class PanelModel;

struct PanelSize {
    double width = 0;
    double height = 0;
    bool operator==(const PanelSize&) const = default;
};

// The keys the panel's key monitor tells apart.
enum class PanelKey { escape, other };

// The toolkit's side of the status item: the icon with its title, the panel window, and
// the monitors that close the panel. Coordinates are screen points with the origin at the
// top left (y grows downwards). Everything runs on the main loop.
class StatusItemBackend {
public:
    using MonitorToken = std::uint64_t;  // 0: none

    struct Geometry {
        Rect icon;     // the status icon in screen coordinates
        Rect visible;  // the usable area of the icon's screen (zero when there is no screen)
    };

    virtual ~StatusItemBackend() = default;

    // Empty, or the pairing code as " 123 456".
    virtual void setTitle(const std::string& title) = 0;
    virtual bool panelVisible() const = 0;
    // Shows the panel above every other window and gives it the keyboard.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    // None when there is no icon to place the panel under.
    virtual std::optional<Geometry> geometry() const = 0;
    virtual PanelSize panelSize() const = 0;
    virtual void movePanel(Point origin) = 0;

    // A click anywhere outside the panel.
    virtual MonitorToken addOutsideClickMonitor(std::function<void()> handler) = 0;
    // Key presses of this application; the handler returns true to swallow the key.
    virtual MonitorToken addKeyMonitor(std::function<bool(PanelKey)> handler) = 0;
    virtual void removeMonitor(MonitorToken token) = 0;

    // Set by the controller: the icon was clicked; the panel changed its size.
    std::function<void()> onActivated;
    std::function<void()> onResized;
};

// The menu-bar icon and its panel: opens and closes the panel, keeps it under the icon, and
// follows the model's `pairing`, `wantsPanel` and `wantsPanelClosed`. The panel's loop only.
class StatusItemController : public std::enable_shared_from_this<StatusItemController> {
public:
    // An outside click that closed the panel also counts as the click on the icon that caused
    // it when the icon reports within this time; the panel then stays closed.
    static constexpr Duration kReopenGuard = std::chrono::milliseconds(300);

    static std::shared_ptr<StatusItemController> create(std::shared_ptr<PanelModel> model,
                                                        std::shared_ptr<StatusItemBackend> backend);
    ~StatusItemController();
    StatusItemController(const StatusItemController&) = delete;
    StatusItemController& operator=(const StatusItemController&) = delete;

    void toggle();
    void open();
    void close();
    void positionPanel();
    void react();
    // The icon's click: toggle(), unless an outside click has just closed the panel.
    void iconActivated();

    // " 123 456" for a six-character code, else a blank and the code as it is.
    static std::string title(std::string_view code);
    // Where the panel's top-left corner goes: its right edge 14 right of the icon's, kept 8
    // inside the visible area (the right-hand limit last), its top 6 below the icon; an icon in
    // the lower half of the screen (a bottom panel) gets the panel 6 above it instead.
    static Point panelOrigin(const Rect& icon, const PanelSize& panel, const Rect& visible);

    const std::shared_ptr<PanelModel>& model() const { return model_; }
    const std::shared_ptr<StatusItemBackend>& backend() const { return backend_; }
    bool hasMonitors() const { return outsideClick_ != 0 || escape_ != 0; }

private:
    StatusItemController(std::shared_ptr<PanelModel> model, std::shared_ptr<StatusItemBackend> backend);
    void observe();
    void scheduleReact();
    void removeMonitors();

    std::shared_ptr<PanelModel> model_;
    std::shared_ptr<StatusItemBackend> backend_;
    StatusItemBackend::MonitorToken outsideClick_ = 0;
    StatusItemBackend::MonitorToken escape_ = 0;
    std::vector<Subscription> subscriptions_;
    bool reactPending_ = false;
    bool reacting_ = false;
    std::optional<TimePoint> closedByOutsideClick_;
};

}  // namespace brevanto
