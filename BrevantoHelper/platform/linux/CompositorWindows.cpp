/*
 * Answers window, app and accessibility queries from one cached table of a compositor's windows,
 * and turns hiding, activating and attribute changes into requests to that compositor. The shared
 * state sits in Impl: the table, whether the last read was answered, whether a request has made it
 * stale, and which windows were minimised to hide an app. Window, screen and app lists read
 * afresh, while element calls go through current(), which reads again only after a request. Impl's
 * helpers expect the mutex to be held and never take it themselves.
 */
#include "platform/linux/CompositorWindows.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace brevanto {

struct CompositorWindows::Impl {
    std::shared_ptr<Compositor> compositor;
    mutable std::mutex mutex;
    WindowTable table;
    bool answered = false;  // the last read got an answer
    bool stale = true;      // a request may have changed what the table says
    // Apps hidden here and the windows minimised for it.
    std::map<std::int32_t, std::vector<std::uint32_t>> hiddenApps;
    AppIdentifier identify;

    // Asks the compositor again; false when it did not answer (the table is then empty, so
    // nothing old passes for current).
    bool read() {
        // Cleared even when the read fails: current() then keeps returning false without asking
        // again, until a caller uses read() directly.
        stale = false;
        auto fresh = compositor->read();
        answered = fresh.has_value();
        table = fresh ? std::move(*fresh) : WindowTable{};
        return answered;
    }
    // The table as of the last read, read again when a request came since.
    bool current() { return stale ? read() : answered; }

    // Hidden while none of its windows is on screen: once the person brings one back, the app
    // is no longer hidden and its other windows stay where they are.
    bool hiddenHere(std::int32_t pid) {
        // Judges by the table as it stands, so the caller reads first. Finding a window on screen
        // also erases the app's record, which is why this cannot be const; the iterator is dead
        // after the erase, hence the immediate return.
        auto it = hiddenApps.find(pid);
        if (it == hiddenApps.end()) return false;
        for (const auto& w : table.windows) {
            if (w.pid == pid && w.viewable && !w.minimized) {
                hiddenApps.erase(it);
                return false;
            }
        }
        return true;
    }

    // Tells the windows hide() took away from those that were minimised otherwise. Unlike
    // hiddenHere() it looks at the recorded ids alone and changes nothing.
    bool minimizedForHiding(const DesktopWindow& w) const {
        auto it = hiddenApps.find(w.pid);
        return it != hiddenApps.end() && std::find(it->second.begin(), it->second.end(), w.id) != it->second.end();
    }

    std::vector<RunningApp> apps() {
        identify.keepOnly(table.windows);
        return appsOf(table, identify, [this](std::int32_t pid) { return hiddenHere(pid); });
    }

    // Every request may move things: the next element call reads again.
    bool requested(bool accepted) {
        stale = true;
        return accepted;
    }
};

CompositorWindows::CompositorWindows(std::shared_ptr<Compositor> compositor) : impl_(std::make_unique<Impl>()) {
    impl_->compositor = std::move(compositor);
}

CompositorWindows::~CompositorWindows() = default;

std::string CompositorWindows::describe() const {
    std::lock_guard lock(impl_->mutex);
    return "windows: " + impl_->compositor->describe();
}

void CompositorWindows::identifyAppsWith(std::shared_ptr<const XdgAppCatalog> catalog) {
    std::lock_guard lock(impl_->mutex);
    impl_->identify.use(std::move(catalog));
}

// A compositor that does not answer gives JSON null, distinct from the list of an empty table. The
// method is const yet refreshes the table, as constness does not reach through the impl_ pointer.
nlohmann::json CompositorWindows::copyWindowInfo(std::uint32_t options, std::uint32_t) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->read()) return nullptr;
    return windowListOf(impl_->table, options);
}

Screens CompositorWindows::screens() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->read()) return Screens{};
    return impl_->table.screens();
}

std::vector<RunningApp> CompositorWindows::runningApplications() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->read()) return {};
    return impl_->apps();
}

// Reuses the last read unless a request came since, so looking up one app after another does not
// ask the compositor each time.
std::optional<RunningApp> CompositorWindows::application(std::int32_t pid) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->current()) return std::nullopt;
    return appWithPID(impl_->apps(), pid);
}

// Takes no lock here: runningApplications() locks for itself and the mutex is not recursive. The
// filtering then works on the returned copy.
std::vector<RunningApp> CompositorWindows::applications(const std::string& bundleID) const {
    return appsWithID(runningApplications(), bundleID);
}

std::optional<RunningApp> CompositorWindows::frontmostApplication() const {
    return frontmostOf(runningApplications());
}

// True means the app owns at least one window, not that each minimise was accepted. Windows
// already off screen or minimised are left out of the record, so unhide() will not bring them
// back.
bool CompositorWindows::hide(std::int32_t pid) {
    if (pid <= 0) return false;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->read()) return false;
    bool found = false;
    std::vector<std::uint32_t> taken;
    for (const auto& w : impl_->table.windows) {
        if (w.pid != pid) continue;
        found = true;
        if (!w.viewable || w.minimized) continue;
        if (impl_->compositor->minimize(w)) taken.push_back(w.id);
    }
    impl_->stale = true;
    if (!found) return false;
    // Makes an entry even when nothing was taken, so an app whose windows were all minimised
    // beforehand counts as hidden too.
    auto& hidden = impl_->hiddenApps[pid];
    // The record may hold ids from an earlier hide. If 7 and 9 were taken, 7 came back and is now
    // taken again, the list stays 7, 9 rather than gaining a second 7.
    for (std::uint32_t id : taken) {
        if (std::find(hidden.begin(), hidden.end(), id) == hidden.end()) hidden.push_back(id);
    }
    return true;
}

bool CompositorWindows::unhide(std::int32_t pid) {
    if (pid <= 0) return false;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->read()) return false;
    bool found = false;
    for (const auto& w : impl_->table.windows) found |= w.pid == pid;
    if (!found) return false;
    auto it = impl_->hiddenApps.find(pid);
    // An app that was not hidden here is a success with no request, so the table is not marked
    // stale.
    if (it == impl_->hiddenApps.end()) return true;
    // Back in the order they were taken away, the first one ending up in front.
    for (auto id = it->second.rbegin(); id != it->second.rend(); ++id) {
        // A recorded window may have closed or been brought back since; both are skipped.
        const DesktopWindow* w = impl_->table.find(*id);
        if (w != nullptr && w->minimized) impl_->compositor->restore(*w);
    }
    impl_->hiddenApps.erase(it);
    return impl_->requested(true);
}

bool CompositorWindows::activate(std::int32_t pid) {
    if (pid <= 0) return false;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->current()) return false;
    // The frontmost window of the app: the table runs front to back.
    for (const auto& w : impl_->table.windows) {
        if (w.pid != pid) continue;
        // Drops the hiding record without restoring the app's other windows, and does so even if
        // the compositor refuses the focus. Those windows then count as ordinarily minimised, and
        // a later unhide() leaves them alone.
        impl_->hiddenApps.erase(pid);
        return impl_->requested(impl_->compositor->focus(w));
    }
    return false;
}

bool CompositorWindows::terminate(std::int32_t) { return false; }

Subscription CompositorWindows::observe(const std::string&, Observer) { return Subscription(); }

int CompositorWindows::setMessagingTimeout(const AXElement&, double) { return axerror::success; }

int CompositorWindows::copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->current()) return axerror::cannotComplete;
    return tableAttribute(impl_->table, element, attribute, value,
                          [this](const DesktopWindow& w) { return impl_->minimizedForHiding(w); });
}

int CompositorWindows::setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) {
    // Must come before the lock: activate() takes the same non-recursive mutex, so calling it with
    // the lock held would deadlock. Setting AXFrontmost to false succeeds without doing anything.
    if (element.isApplication()) {
        const auto* on = std::get_if<bool>(&value);
        if (attribute != "AXFrontmost" || !on) return axerror::attributeUnsupported;
        if (!*on) return axerror::success;
        return activate(element.pid) ? axerror::success : axerror::cannotComplete;
    }
    std::lock_guard lock(impl_->mutex);
    if (!impl_->current()) return axerror::cannotComplete;
    const DesktopWindow* found = windowElement(impl_->table, element);
    if (found == nullptr) return axerror::invalidUIElement;
    const DesktopWindow w = *found;
    Compositor& compositor = *impl_->compositor;
    bool accepted = true;
    if (attribute == "AXPosition") {
        const auto* point = std::get_if<AXPoint>(&value);
        if (!point) return axerror::illegalArgument;
        // Element positions are relative to the table's origin, the compositor's to its layout
        // space. With an origin of (-1920, 0), a request for (100, 50) is sent as (-1820, 50). A
        // size needs no such shift.
        const Point origin = impl_->table.origin();
        accepted = compositor.setFrame(w, AXPoint{point->x + origin.x, point->y + origin.y}, std::nullopt);
    } else if (attribute == "AXSize") {
        const auto* size = std::get_if<AXSize>(&value);
        if (!size) return axerror::illegalArgument;
        accepted = compositor.setFrame(w, std::nullopt, *size);
    } else if (attribute == "AXMinimized") {
        const auto* on = std::get_if<bool>(&value);
        if (!on) return axerror::illegalArgument;
        if (*on) {
            // A window that is already minimised is a success without a request to the compositor.
            accepted = w.minimized || compositor.minimize(w);
        } else {
            // Bringing a window back also focuses it. A window that is not minimised skips the
            // restore but is still focused, and a refused restore ends the attempt before the
            // focus.
            accepted = (!w.minimized || compositor.restore(w)) && compositor.focus(w);
        }
    } else if (attribute == "AXMain") {
        // Focusing the window (raise, frontmost) already makes it the main one.
        return axerror::success;
    } else {
        return axerror::attributeUnsupported;
    }
    // Marks the table stale even after a refusal, since part of the work, such as a restore before
    // a failed focus, may have taken effect.
    return impl_->requested(accepted) ? axerror::success : axerror::cannotComplete;
}

int CompositorWindows::performAction(const AXElement& element, const std::string& action) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->current()) return axerror::cannotComplete;
    // Points into the table, so no read may happen before the focus call is done; requested() only
    // sets the flag and leaves the table in place.
    const DesktopWindow* w = windowElement(impl_->table, element);
    if (w == nullptr) return axerror::invalidUIElement;
    if (action != "AXRaise") return axerror::actionUnsupported;
    return impl_->requested(impl_->compositor->focus(*w)) ? axerror::success : axerror::cannotComplete;
}

}  // namespace brevanto
