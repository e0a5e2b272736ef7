// Trust on a Linux desktop without a display: an X11 session with XTest, nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/LinuxAccessibility.h"
#include "platform/linux/LinuxPlatform.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    // Keeps the name as a pointer, so it must outlive the object; string literals do. A null value
    // means the variable is removed, which differs from setting it to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because the pointer from getenv may become stale at the next
        // setenv. If the variable was not set, old_ stays empty and the destructor unsets it
        // again.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores the state found at construction. Objects for the same variable have to be destroyed
    // in reverse order, which nested scopes give.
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
    // The probe's fields are display, XTest, Wayland and the display's name. The last row has both
    // a display and XTest, yet the Wayland flag alone takes trust away and replaces the whole
    // description.
    const std::vector<Row> rows = {
        {"no display", {}, false, "no X display"},
        {"X11 with XTest", {true, true, false, ":3"}, true, "X11 :3 with XTest"},
        {"X11 without XTest", {true, false, false, ":3"}, false, "X11 :3 without XTest"},
        {"Wayland, even with Xwayland", {true, true, true, ":0"}, false, "Wayland"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The probe is handed in as a function, so the test decides what a look at the desktop
        // finds and needs no X server.
        LinuxAccessibility accessibility([&] { return row.probe; });
        EXPECT_EQ(accessibility.isProcessTrusted(), row.trusted);
        EXPECT_EQ(accessibility.lastProbe().describe(), row.describe);
        AXValue value;
        // No elements' form is given here, so even a trusted session has nothing to read from and
        // answers notImplemented. An untrusted one is refused earlier, with apiDisabled.
        EXPECT_EQ(accessibility.copyAttribute(Accessibility::application(1), "AXWindows", value),
                  row.trusted ? axerror::notImplemented : axerror::apiDisabled)
            << "never a success without a real element";
    }
}

// Records what reaches the elements' form.
class ElementsForm final : public Accessibility {
public:
    // This form claims trust unconditionally, so a refusal seen in the test must come from the
    // LinuxAccessibility in front of it.
    bool isProcessTrusted() const override { return true; }
    bool promptForTrust() override { return true; }
    // The comma operator records the call and then yields the code to return.
    int setMessagingTimeout(const AXElement&, double) override { return calls.push_back("timeout"), axerror::success; }
    int copyAttribute(const AXElement&, const std::string& attribute, AXValue& value) override {
        calls.push_back("read " + attribute);
        // The same value for any attribute: finding "Mute" in the caller's variable shows that the
        // form's answer was passed through.
        value = std::string("Mute");
        return axerror::success;
    }
    int setAttribute(const AXElement&, const std::string&, const AXValue&) override {
        return calls.push_back("write"), axerror::attributeUnsupported;
    }
    int performAction(const AXElement&, const std::string& action) override {
        return calls.push_back("action " + action), axerror::success;
    }
    void assist(bool on) override { calls.push_back(on ? "assist on" : "assist off"); }

    std::vector<std::string> calls;
};

TEST(LinuxAccessibility, ElementsGoToTheirFormOnlyWhileTrusted) {
    X11Probe now{true, true, false, ":1"};
    auto elements = std::make_shared<ElementsForm>();
    // The lambda reads `now` by reference, so assigning to it later changes what the next look
    // finds.
    LinuxAccessibility accessibility([&] { return now; }, elements);
    AXValue value;
    EXPECT_EQ(accessibility.copyAttribute(AXElement{7, 3}, "AXTitle", value), axerror::success);
    EXPECT_EQ(value, AXValue{std::string("Mute")});
    EXPECT_EQ(accessibility.performAction(AXElement{7, 3}, "AXPress"), axerror::success);
    accessibility.assist(true);

    // Changing the variable is not enough: trust is remembered from the last look. The prompt on
    // the next line looks again, and without it the calls below would still be let through.
    now = {};
    accessibility.promptForTrust();
    EXPECT_EQ(accessibility.copyAttribute(AXElement{7, 3}, "AXTitle", value), axerror::apiDisabled);
    EXPECT_EQ(accessibility.performAction(AXElement{7, 3}, "AXPress"), axerror::apiDisabled);
    // Asked for while untrusted, so it must be dropped; the recorded calls hold a single "assist
    // on", the one from before.
    accessibility.assist(true);
    // Giving the desktop's accessibility back never waits for trust.
    accessibility.assist(false);
    // Checks the refusals from the other side: the second read, press and "assist on" are absent,
    // so they were stopped before reaching the form.
    EXPECT_EQ(elements->calls,
              (std::vector<std::string>{"read AXTitle", "action AXPress", "assist on", "assist off"}));
}

TEST(AtSpiAccessibility, WithoutAnAccessibilityBusEveryCallFailsAndNothingIsTurnedOn) {
    // Names a socket that does not exist, so a desktop session on the test machine cannot be
    // reached through this variable.
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brevanto-test-bus");
    // Removed as well, since it could name an accessibility bus directly and bypass the session
    // bus.
    ScopedEnv a11y("AT_SPI_BUS_ADDRESS", nullptr);
    AtSpiAccessibility tree;
    AXValue value;
    // Asks only that the call is not a success; which error comes back is left open.
    EXPECT_NE(tree.copyAttribute(Accessibility::application(1), "AXWindows", value), axerror::success);
    EXPECT_NE(tree.copyAttribute(AXElement{1, 5}, "AXTitle", value), axerror::success);
    EXPECT_NE(tree.performAction(AXElement{1, 5}, "AXPress"), axerror::success);
    tree.assist(true);
    // assist() returns nothing, so this is how a failed switch-on shows: the object must not
    // believe it is assisting.
    EXPECT_FALSE(tree.assisting());
}

TEST(LinuxAccessibility, ThePromptLooksAgain) {
    // A default probe has no display, so the first look finds an untrusted session.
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
        // With no name given the probe falls back on the environment, where the three variables
        // are now unset. The blocks of this test are scopes so that each one's variables are
        // restored before the next begins.
        EXPECT_FALSE(X11Probe::now().display);
        EXPECT_FALSE(X11Probe::now(":64999").display) << "a display that is not there";
    }
    {
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        // WAYLAND_DISPLAY is enough by itself to mark the session as Wayland, and that in turn
        // rules out control.
        EXPECT_TRUE(X11Probe::now().wayland);
        EXPECT_FALSE(X11Probe::now().controls());
    }
    {
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        ScopedEnv session("XDG_SESSION_TYPE", "wayland");
        // The session type is the second sign of Wayland and has to work when WAYLAND_DISPLAY is
        // missing.
        EXPECT_TRUE(X11Probe::now().wayland);
    }
}

TEST(LinuxPlatform, WithoutADisplayOnlyTheBasicsAndAnUntrustedAccessibility) {
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv session("XDG_SESSION_TYPE", nullptr);
    auto loop = ManualLoop::create();
    auto platform = linuxPlatform(Runtime::manual(loop));
    // Fatal, because the next line dereferences it. Accessibility exists even with no display and
    // reports itself untrusted.
    ASSERT_TRUE(platform->accessibility);
    EXPECT_FALSE(platform->accessibility->isProcessTrusted());
    EXPECT_TRUE(platform->notifications);
    EXPECT_TRUE(platform->launcher);
    // Parts that need a display are null members, not objects that fail, so users of the bundle
    // have to test for null before calling them.
    EXPECT_FALSE(platform->apps);
    EXPECT_FALSE(platform->keys);
    EXPECT_FALSE(platform->settingsPanes);
    // The switches' forms follow, named by what answers on this machine.
    EXPECT_EQ(platform->description().rfind("Linux (no X display; switches: GSettings", 0), 0u) << platform->description();
}

}  // namespace
}  // namespace brevanto
