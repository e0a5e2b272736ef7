#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Accessibility.h"
#include "platform/linux/PortalKeyEvents.h"
#include "platform/linux/X11Probe.h"

namespace brevanto {

// Accessibility on a Linux desktop. On X11 there is no permission to grant: the helper may
// control windows and keys exactly when the desktop lets an X client do so, an X11 session
// with XTest. On Wayland the desktop portal grants it: trusted while a RemoteDesktop session
// runs, and the prompt asks the person in the desktop's own dialog. A missing display reads
// untrusted, and the prompt only looks again. Other apps' elements are reached through
// `elements` (AT-SPI) while trusted; without it every element call fails (apiDisabled when
// untrusted, notImplemented otherwise).
class LinuxAccessibility final : public Accessibility {
public:
    // Probes the display now; `probe` replaces the real probe in tests.
    explicit LinuxAccessibility(std::function<X11Probe()> probe = {}, std::shared_ptr<Accessibility> elements = {});

    // On Wayland, the portal session that grants device control.
    void grantThrough(std::shared_ptr<PortalKeyEvents> portal);

    bool isProcessTrusted() const override;
    bool promptForTrust() override;
    int setMessagingTimeout(const AXElement& element, double seconds) override;
    int copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) override;
    int setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) override;
    int performAction(const AXElement& element, const std::string& action) override;
    void assist(bool on) override;

    // What the last probe found.
    X11Probe lastProbe() const;

private:
    int unreachable() const;

    std::function<X11Probe()> probe_;
    std::shared_ptr<Accessibility> elements_;
    mutable std::mutex mutex_;
    X11Probe last_;
    std::shared_ptr<PortalKeyEvents> portal_;
    std::atomic<bool> trusted_{false};
};

}  // namespace brevanto
