/*
 * Stands in for the desktop's status item: calls from the controller change plain public fields,
 * and title changes, showing and hiding also go into an ordered event list. Tests drive the other
 * direction by calling the stored click and key monitors, or the activation and resize callbacks
 * when these are set. Both kinds of monitor share one token counter, so a token names a single
 * monitor.
 */
#pragma once

// A status-item backend that records what the controller asks of it and lets tests click,
// press keys and resize.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app/StatusItemController.h"

namespace brevanto::testing {

class FakeStatusItem final : public StatusItemBackend {
public:
    void setTitle(const std::string& text) override {
        title = text;
        events.push_back("title '" + text + "'");
    }
    bool panelVisible() const override { return visible; }
    void orderFront() override {
        visible = true;
        events.push_back("orderFront");
    }
    void orderOut() override {
        visible = false;
        events.push_back("orderOut");
    }
    std::optional<Geometry> geometry() const override { return place; }
    PanelSize panelSize() const override { return size; }
    void movePanel(Point to) override { origin = to; }
    MonitorToken addOutsideClickMonitor(std::function<void()> handler) override {
        outside.emplace(next, std::move(handler));
        return next++;
    }
    MonitorToken addKeyMonitor(std::function<bool(PanelKey)> handler) override {
        keys.emplace(next, std::move(handler));
        return next++;
    }
    void removeMonitor(MonitorToken token) override {
        // The token is in at most one of the two maps, and erasing a missing key does nothing, so
        // the kind need not be known.
        outside.erase(token);
        keys.erase(token);
    }

    std::size_t monitors() const { return outside.size() + keys.size(); }
    void clickOutside() {
        // A handler may remove monitors, itself included, which would break iteration over the
        // live map. One removed during the loop is still called from the copy.
        auto copy = outside;
        for (auto& [token, handler] : copy) handler();
    }
    // True when some monitor swallowed the key.
    bool press(PanelKey key) {
        auto copy = keys;
        bool swallowed = false;
        // The handler stands before the "or" so that every monitor sees the key, even after one
        // has swallowed it.
        for (auto& [token, handler] : copy) swallowed = handler(key) || swallowed;
        return swallowed;
    }
    void clickIcon() {
        if (onActivated) onActivated();
    }
    void resize(PanelSize to) {
        size = to;
        if (onResized) onResized();
    }

    std::string title;
    bool visible = false;
    std::optional<Geometry> place = Geometry{{1700, 0, 24, 24}, {0, 30, 1920, 1050}};
    PanelSize size{320, 480};
    std::optional<Point> origin;
    std::map<MonitorToken, std::function<void()>> outside;
    std::map<MonitorToken, std::function<bool(PanelKey)>> keys;
    MonitorToken next = 1;
    std::vector<std::string> events;
};

}  // namespace brevanto::testing
