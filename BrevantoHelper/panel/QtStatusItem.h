#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/app/StatusItemController.h"

class QColor;
class QIcon;
class QWidget;

namespace brevanto {

class PanelModel;
class QtMainLoop;

// The status item on a Linux desktop: a tray icon whose tooltip carries the title (trays show
// no text), and a frameless panel window that stays on top. X11 and Wayland have no global
// mouse monitor, so "a click outside" is the panel losing activation.
class QtStatusItem final : public StatusItemBackend {
public:
    QtStatusItem(std::shared_ptr<PanelModel> model, std::shared_ptr<QtMainLoop> loop);
    ~QtStatusItem() override;
    QtStatusItem(const QtStatusItem&) = delete;
    QtStatusItem& operator=(const QtStatusItem&) = delete;

    void setTitle(const std::string& title) override;
    bool panelVisible() const override;
    void orderFront() override;
    void orderOut() override;
    std::optional<Geometry> geometry() const override;
    PanelSize panelSize() const override;
    void movePanel(Point origin) override;
    MonitorToken addOutsideClickMonitor(std::function<void()> handler) override;
    MonitorToken addKeyMonitor(std::function<bool(PanelKey)> handler) override;
    void removeMonitor(MonitorToken token) override;

    QWidget* panel() const;
    // The tooltip the tray icon shows: "Brevanto", then the title.
    std::string toolTip() const;
    static bool trayAvailable();
    // The colour the tray icon is painted in, chosen from the tray's colours.
    QColor trayInk() const;
    // The icon the tray is given: the symbolic icon's name, and pixels in the chosen ink.
    QIcon trayIcon() const;
    // Whether a compositor draws the windows; the desktop is asked by default.
    void setCompositingProbe(std::function<bool()> compositing);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
