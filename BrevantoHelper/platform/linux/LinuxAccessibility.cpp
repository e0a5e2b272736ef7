#include "platform/linux/LinuxAccessibility.h"

namespace brevanto {

LinuxAccessibility::LinuxAccessibility(std::function<X11Probe()> probe)
    : probe_(probe ? std::move(probe) : std::function<X11Probe()>([] { return X11Probe::now(); })) {
    promptForTrust();
}

void LinuxAccessibility::grantThrough(std::shared_ptr<PortalKeyEvents> portal) {
    std::lock_guard lock(mutex_);
    portal_ = std::move(portal);
}

bool LinuxAccessibility::isProcessTrusted() const {
    if (trusted_.load()) return true;
    std::shared_ptr<PortalKeyEvents> portal;
    {
        std::lock_guard lock(mutex_);
        if (last_.wayland) portal = portal_;
    }
    return portal && portal->running();
}

bool LinuxAccessibility::promptForTrust() {
    X11Probe found = probe_();
    const bool trusted = found.controls();
    std::shared_ptr<PortalKeyEvents> portal;
    {
        std::lock_guard lock(mutex_);
        last_ = std::move(found);
        if (last_.wayland) portal = portal_;
    }
    trusted_.store(trusted);
    // The person asked (the panel's Allow, a phone's request): the dialog shows even after a
    // refusal.
    if (!trusted && portal) return portal->start(true) == PortalKeyEvents::Start::started;
    return trusted;
}

X11Probe LinuxAccessibility::lastProbe() const {
    std::lock_guard lock(mutex_);
    return last_;
}

int LinuxAccessibility::unreachable() const {
    return isProcessTrusted() ? axerror::notImplemented : axerror::apiDisabled;
}

int LinuxAccessibility::setMessagingTimeout(const AXElement&, double) { return unreachable(); }
int LinuxAccessibility::copyAttribute(const AXElement&, const std::string&, AXValue&) { return unreachable(); }
int LinuxAccessibility::setAttribute(const AXElement&, const std::string&, const AXValue&) { return unreachable(); }
int LinuxAccessibility::performAction(const AXElement&, const std::string&) { return unreachable(); }

}  // namespace brevanto
