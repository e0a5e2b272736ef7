// The desktop's reduce-motion setting through GSettings on its keyfile backend
// (with-session-standins.sh). A process of its own: the keyfile backend follows its file from
// the thread of the first settings object, so the first object must be this test's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/GSettingsPreferences.h"
#include "platform/linux/PosixProcessLauncher.h"

namespace brevanto {
namespace {

bool gsettings(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"gsettings"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto launched = PosixProcessLauncher().launch(argv, LaunchOptions{});
    return launched.process && launched.process->wait().succeeded();
}

template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 250 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return condition();
}

TEST(ReduceMotion, FollowsTheDesktopsAnimationsSetting) {
    ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "keyfile") << "run under with-session-standins.sh";
    ASSERT_TRUE(gsettings({"set", "org.gnome.desktop.interface", "enable-animations", "false"}));
    GSettingsPreferences settings;
    EXPECT_TRUE(settings.reducesMotion());
    // Turned back on elsewhere: seen without asking again.
    ASSERT_TRUE(gsettings({"set", "org.gnome.desktop.interface", "enable-animations", "true"}));
    EXPECT_TRUE(eventually([&] { return !settings.reducesMotion(); })) << "the change was not seen";

    // A desktop without the key animates.
    GSettingsPreferences absent({"org.brevanto.absent.interface", "org.gnome.desktop.session",
                                 "org.gnome.desktop.screensaver"});
    EXPECT_FALSE(absent.reducesMotion());
}

}  // namespace
}  // namespace brevanto
