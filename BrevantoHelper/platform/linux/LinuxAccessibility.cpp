/*
 * Answers trust questions from a stored probe result plus the live state of the portal session,
 * and passes element calls on to another Accessibility only while trusted. The probe runs in
 * promptForTrust, which refreshes what isProcessTrusted and lastProbe later read. The mutex guards
 * the stored probe and the portal pointer; the trusted flag is atomic, so a trusted X11 session is
 * answered without the lock.
 */
#include "platform/linux/LinuxAccessibility.h"

namespace brevanto {

LinuxAccessibility::LinuxAccessibility(std::function<X11Probe()> probe, std::shared_ptr<Accessibility> elements)
    : probe_(probe ? std::move(probe) : std::function<X11Probe()>([] { return X11Probe::now(); })),
      elements_(std::move(elements)) {
    // No portal is set yet, so this first call only probes and cannot open a dialog.
    promptForTrust();
}

void LinuxAccessibility::grantThrough(std::shared_ptr<PortalKeyEvents> portal) {
    std::lock_guard lock(mutex_);
    portal_ = std::move(portal);
}

bool LinuxAccessibility::isProcessTrusted() const {
    if (trusted_.load()) return true;
    // Copied out under the lock, so that running() is called without holding it and the session
    // object stays alive meanwhile.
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
    // Holds the display's answer only; trust through the portal is asked afresh each time, so it
    // ends with the session.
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

int LinuxAccessibility::setMessagingTimeout(const AXElement& element, double seconds) {
    if (!elements_ || !isProcessTrusted()) return unreachable();
    return elements_->setMessagingTimeout(element, seconds);
}

int LinuxAccessibility::copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) {
    if (!elements_ || !isProcessTrusted()) return unreachable();
    return elements_->copyAttribute(element, attribute, value);
}

int LinuxAccessibility::setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) {
    if (!elements_ || !isProcessTrusted()) return unreachable();
    return elements_->setAttribute(element, attribute, value);
}

int LinuxAccessibility::performAction(const AXElement& element, const std::string& action) {
    if (!elements_ || !isProcessTrusted()) return unreachable();
    return elements_->performAction(element, action);
}

void LinuxAccessibility::assist(bool on) {
    // Giving it back is always allowed; asking only where the elements could then be read.
    if (elements_ && (!on || isProcessTrusted())) elements_->assist(on);
}

}  // namespace brevanto
