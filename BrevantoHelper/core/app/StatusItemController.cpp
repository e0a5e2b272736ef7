/*
 * Connects the panel's model to the toolkit backend that shows the icon and the panel. Changes of
 * the observed model fields lead to one posted job, in which react() sets the title and opens or
 * closes the panel. Icon clicks arrive through the backend's onActivated, while outside clicks and
 * Escape reach close() through monitors that live only while the panel is open. The callbacks hold
 * weak references, so a late one finds no controller and does not touch freed memory.
 */
#include "core/app/StatusItemController.h"

#include <algorithm>
#include <cassert>

#include "core/app/PanelModel.h"

namespace brevanto {

std::shared_ptr<StatusItemController> StatusItemController::create(std::shared_ptr<PanelModel> model,
                                                                   std::shared_ptr<StatusItemBackend> backend) {
    assert(model && backend);
    // The constructor is private, so make_shared cannot be used. Wiring waits until the shared_ptr
    // exists, because weak_from_this() would still be empty inside the constructor.
    std::shared_ptr<StatusItemController> controller(new StatusItemController(std::move(model), std::move(backend)));
    std::weak_ptr<StatusItemController> weak = controller;
    controller->backend_->onResized = [weak] {
        if (auto self = weak.lock()) self->positionPanel();
    };
    controller->backend_->onActivated = [weak] {
        if (auto self = weak.lock()) self->iconActivated();
    };
    controller->observe();
    return controller;
}

StatusItemController::StatusItemController(std::shared_ptr<PanelModel> model,
                                           std::shared_ptr<StatusItemBackend> backend)
    : model_(std::move(model)), backend_(std::move(backend)) {}

// The backend is shared and may outlive the controller, so its callbacks and monitors are taken
// back here.
StatusItemController::~StatusItemController() {
    backend_->onResized = nullptr;
    backend_->onActivated = nullptr;
    removeMonitors();
}

std::string StatusItemController::title(std::string_view code) {
    // Appended piece by piece: GCC 12 at -O3 misreads a literal plus a string as overlapping.
    std::string out = " ";
    if (code.size() == 6) {
        out += code.substr(0, 3);
        out += ' ';
        out += code.substr(3);
    } else {
        out += code;
    }
    return out;
}

Point StatusItemController::panelOrigin(const Rect& icon, const PanelSize& panel, const Rect& visible) {
    // With an icon at x 1000, 24 wide, and a panel 320 wide, x starts at 718; on a visible area
    // from 0 to 1024 the right-hand limit pulls it back to 696.
    double x = icon.x + icon.width - panel.width + 14;
    x = std::max(x, visible.x + 8);
    x = std::min(x, visible.x + visible.width - panel.width - 8);  // last, so it wins
    // The icon's middle decides. On an area 768 high, an icon at y 740, 24 high, has its middle at
    // 752, past 384, so a panel 400 high goes to y 334. A zero height counts as the upper half.
    const bool iconInLowerHalf = visible.height > 0 && icon.y + icon.height / 2 > visible.y + visible.height / 2;
    const double y = iconInLowerHalf ? icon.y - panel.height - 6 : icon.y + icon.height + 6;
    return {x, y};
}

// The three fields are read again in react(); a change only asks for one react() job, and
// what react() itself changes does not ask again.
void StatusItemController::observe() {
    std::weak_ptr<StatusItemController> weak = weak_from_this();
    auto changed = [weak](const auto&) {
        if (auto self = weak.lock()) self->scheduleReact();
    };
    subscriptions_.push_back(model_->pairing.subscribe(changed));
    subscriptions_.push_back(model_->wantsPanel.subscribe(changed));
    subscriptions_.push_back(model_->wantsPanelClosed.subscribe(changed));
}

// Several changes before the job runs share one react(), which then sees the latest value of each
// field.
void StatusItemController::scheduleReact() {
    if (reacting_ || reactPending_) return;
    reactPending_ = true;
    std::weak_ptr<StatusItemController> weak = weak_from_this();
    model_->panelLoop()->post([weak] {
        if (auto self = weak.lock()) {
            self->reactPending_ = false;
            self->react();
        }
    });
}

void StatusItemController::react() {
    reacting_ = true;
    const auto& request = *model_->pairing;
    backend_->setTitle(request ? title(request->code.digits()) : std::string());
    // Each request is cleared before it is carried out, so it is served once. Opening comes first:
    // when both requests are set, the panel ends up closed.
    if (*model_->wantsPanel) {
        model_->setWantsPanel(false);
        open();
    }
    if (*model_->wantsPanelClosed) {
        model_->setWantsPanelClosed(false);
        close();
    }
    reacting_ = false;
}

void StatusItemController::toggle() {
    if (backend_->panelVisible()) {
        close();
    } else {
        open();
    }
}

void StatusItemController::iconActivated() {
    const TimePoint now = model_->panelLoop()->now();
    // After an outside click at 0 ms, an icon click at 120 ms is swallowed, while one at 400 ms
    // toggles. The time is cleared either way, so one outside click can swallow at most one icon
    // click.
    if (closedByOutsideClick_ && now - *closedByOutsideClick_ < kReopenGuard) {
        closedByOutsideClick_.reset();
        return;
    }
    closedByOutsideClick_.reset();
    toggle();
}

void StatusItemController::open() {
    model_->refreshPermissions();
    model_->setPanelOpen(true);
    positionPanel();
    backend_->orderFront();
    removeMonitors();  // left from an opening while it was open

    std::weak_ptr<StatusItemController> weak = weak_from_this();
    outsideClick_ = backend_->addOutsideClickMonitor([weak] {
        auto self = weak.lock();
        if (!self) return;
        assert(self->model_->panelLoop()->isCurrent());
        // Only this path notes the time; after Escape or a model request, the next icon click
        // opens the panel at once.
        self->closedByOutsideClick_ = self->model_->panelLoop()->now();
        self->close();
    });
    escape_ = backend_->addKeyMonitor([weak](PanelKey key) {
        if (key != PanelKey::escape) return false;
        if (auto self = weak.lock()) self->close();
        return true;
    });
}

// This can run inside a monitor's own handler, so the backend must accept the removal of a monitor
// that is just being called.
void StatusItemController::close() {
    backend_->orderOut();
    model_->setPanelOpen(false);
    removeMonitors();
}

// Each token is zeroed before its monitor is removed, so a repeated call does nothing.
void StatusItemController::removeMonitors() {
    if (outsideClick_ != 0) backend_->removeMonitor(std::exchange(outsideClick_, 0));
    if (escape_ != 0) backend_->removeMonitor(std::exchange(escape_, 0));
}

void StatusItemController::positionPanel() {
    auto geometry = backend_->geometry();
    if (!geometry) return;
    backend_->movePanel(panelOrigin(geometry->icon, backend_->panelSize(), geometry->visible));
}

}  // namespace brevanto
