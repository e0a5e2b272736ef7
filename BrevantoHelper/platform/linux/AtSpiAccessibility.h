#pragma once

#include <memory>
#include <string>

#include "platform/Accessibility.h"

namespace brevanto {

// Other applications' elements through AT-SPI, the accessibility bus that screen readers use,
// in the Accessibility service's shapes: an application is found by its pid among the apps the
// registry lists; "AXWindows" are its top-level children, "AXChildren" an element's children,
// "AXRole" its role ("AXButton" for push and toggle buttons, "AXWindow" for frames, windows and
// dialogs, else "AXUnknown"), "AXTitle" its name, "AXDescription" its description,
// "AXIdentifier" its accessible id, "AXDOMIdentifier" its "id" attribute (a web page's element
// id), "AXEnabled" its enabled state, and "AXPress" its press (or click, activate, toggle)
// action. Nothing can be set.
//
// Each call waits at most the application's messaging timeout (0.5 s unless set); an
// application that lets one run out is left alone for a few seconds, so one hung app costs one
// timeout and never stalls the reading of the others. A child list is cut at 4000 elements.
// Toolkits publish their trees while the desktop's "org.a11y.Status IsEnabled" is on:
// `assist(true)` turns it on when it was off, `assist(false)` and the end of this object put it
// back. sd-bus stays inside the .cpp; any thread, one call at a time.
class AtSpiAccessibility final : public Accessibility {
public:
    static constexpr int kLongestChildList = 4000;
    static constexpr double kDefaultTimeout = 0.5;
    static constexpr double kHungPause = 5.0;

    // The accessibility bus at `address` when given (tests), else the one the session bus
    // names (AT_SPI_BUS_ADDRESS first); connected at the first use and again after a failure.
    explicit AtSpiAccessibility(std::string address = {});
    ~AtSpiAccessibility() override;
    AtSpiAccessibility(const AtSpiAccessibility&) = delete;
    AtSpiAccessibility& operator=(const AtSpiAccessibility&) = delete;

    // Trust is the desktop's (LinuxAccessibility): this form only reaches elements.
    bool isProcessTrusted() const override { return true; }
    bool promptForTrust() override { return true; }
    int setMessagingTimeout(const AXElement& element, double seconds) override;
    int copyAttribute(const AXElement& element, const std::string& attribute, AXValue& value) override;
    int setAttribute(const AXElement& element, const std::string& attribute, const AXValue& value) override;
    int performAction(const AXElement& element, const std::string& action) override;
    void assist(bool on) override;

    // Whether this object has turned the desktop's accessibility on.
    bool assisting() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
