// Trust on a real X display (Xvfb, which has XTest), started by with-xvfb.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/LinuxPlatform.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

TEST(X11Trust, AnX11SessionWithXTestIsTrusted) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under with-xvfb.sh";
    const X11Probe probe = X11Probe::now();
    EXPECT_TRUE(probe.display);
    EXPECT_TRUE(probe.xtest);
    EXPECT_TRUE(probe.controls());

    auto loop = ManualLoop::create();
    auto platform = linuxPlatform(Runtime::manual(loop));
    EXPECT_TRUE(platform->accessibility->isProcessTrusted());
    EXPECT_TRUE(platform->accessibility->promptForTrust());
    // Xvfb alone has no window manager. The switches' forms follow, named by what answers.
    EXPECT_EQ(platform->description().rfind("Linux (X11 " + probe.name + " with XTest; X11 " + probe.name +
                                                " windows without a window manager; switches: GSettings",
                                            0),
              0u)
        << platform->description();
}

TEST(X11Trust, TheSameDisplayInAWaylandSessionIsNot) {
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    LinuxAccessibility accessibility;
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(accessibility.isProcessTrusted());
    EXPECT_EQ(accessibility.lastProbe().describe(), "Wayland");
}

}  // namespace
}  // namespace brevanto
