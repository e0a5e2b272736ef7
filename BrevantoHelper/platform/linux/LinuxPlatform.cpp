#include "platform/linux/LinuxPlatform.h"

#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/XTestKeyEvents.h"
#include "platform/linux/XkbKeyboardLayout.h"
#include "platform/linux/XdgAppCatalog.h"

namespace brevanto {

std::shared_ptr<PlatformBundle> linuxPlatform(Runtime runtime) {
    auto bundle = basicPlatform(std::move(runtime));

    // Trust: an X11 session with XTest.
    auto accessibility = std::make_shared<LinuxAccessibility>();
    bundle->forms.push_back(accessibility->lastProbe().describe());
    bundle->accessibility = accessibility;

    // Key events: XTest on that display. Layouts come from the xkb data either way.
    const X11Probe probe = accessibility->lastProbe();
    if (probe.controls()) bundle->keys = XTestKeyEvents::open(probe.name);
    bundle->keyboardLayout = std::make_shared<XkbKeyboardLayout>(XkbKeyboardLayout::systemNames());

    // Apps, icons and links: XDG desktop entries, the icon theme and xdg-open. Every desktop
    // has them, so the start line does not name them.
    bundle->appCatalog = std::make_shared<XdgAppCatalog>(bundle->runtime.mainLoop, bundle->launcher);

    // Each further real form adds its block here: make it when its service answers, set its
    // member and name it in `forms`.

    return bundle;
}

}  // namespace brevanto
