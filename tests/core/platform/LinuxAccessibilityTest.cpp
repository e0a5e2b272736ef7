// Trust on a Linux desktop without a display: an X11 session with XTest, nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/LinuxPlatform.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LinuxAccessibility, TrustIsAnX11SessionWithXTest) {
    struct Row {
        const char* what;
        X11Probe probe;
        bool trusted;
        const char* describe;
    };
    const std::vector<Row> rows = {
        {"no display", {}, false, "no X display"},
        {"X11 with XTest", {true, true, false, ":3"}, true, "X11 :3 with XTest"},
        {"X11 without XTest", {true, false, false, ":3"}, false, "X11 :3 without XTest"},
        {"Wayland, even with Xwayland", {true, true, true, ":0"}, false, "Wayland"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LinuxAccessibility accessibility([&] { return row.probe; });
        EXPECT_EQ(accessibility.isProcessTrusted(), row.trusted);
        EXPECT_EQ(accessibility.lastProbe().describe(), row.describe);
        AXValue value;
        EXPECT_EQ(accessibility.copyAttribute(Accessibility::application(1), "AXWindows", value),
                  row.trusted ? axerror::notImplemented : axerror::apiDisabled)
            << "never a success without a real element";
    }
}

TEST(LinuxAccessibility, ThePromptLooksAgain) {
    X11Probe now;
    LinuxAccessibility accessibility([&] { return now; });
    EXPECT_FALSE(accessibility.isProcessTrusted());
    now = {true, true, false, ":1"};
    EXPECT_FALSE(accessibility.isProcessTrusted()) << "read from the last look";
    EXPECT_TRUE(accessibility.promptForTrust());
    EXPECT_TRUE(accessibility.isProcessTrusted());
}

TEST(LinuxAccessibility, AMissingOrWaylandDisplayReadsUntrusted) {
    {
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        ScopedEnv session("XDG_SESSION_TYPE", nullptr);
        ScopedEnv display("DISPLAY", nullptr);
        EXPECT_FALSE(X11Probe::now().display);
        EXPECT_FALSE(X11Probe::now(":64999").display) << "a display that is not there";
    }
    {
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        EXPECT_TRUE(X11Probe::now().wayland);
        EXPECT_FALSE(X11Probe::now().controls());
    }
    {
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        ScopedEnv session("XDG_SESSION_TYPE", "wayland");
        EXPECT_TRUE(X11Probe::now().wayland);
    }
}

TEST(LinuxPlatform, WithoutADisplayOnlyTheBasicsAndAnUntrustedAccessibility) {
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv session("XDG_SESSION_TYPE", nullptr);
    auto loop = ManualLoop::create();
    auto platform = linuxPlatform(Runtime::manual(loop));
    ASSERT_TRUE(platform->accessibility);
    EXPECT_FALSE(platform->accessibility->isProcessTrusted());
    EXPECT_TRUE(platform->notifications);
    EXPECT_TRUE(platform->launcher);
    EXPECT_FALSE(platform->apps);
    EXPECT_FALSE(platform->keys);
    EXPECT_FALSE(platform->settingsPanes);
    // The switches' forms follow, named by what answers on this machine.
    EXPECT_EQ(platform->description().rfind("Linux (no X display; switches: GSettings", 0), 0u) << platform->description();
}

}  // namespace
}  // namespace brevanto
