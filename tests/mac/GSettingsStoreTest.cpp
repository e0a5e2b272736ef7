// GSettings on dconf with no bus to reach it (with-no-session-bus.sh): the store takes no
// write, so none may be reported as done.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/linux/GSettingsPreferences.h"

namespace brevanto {
namespace {

TEST(GSettingsWithoutItsStore, RefusedWritesAreFailuresAndTheOldValuesStay) {
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under with-no-session-bus.sh";
    ASSERT_EQ(std::string(std::getenv("GSETTINGS_BACKEND") ? std::getenv("GSETTINGS_BACKEND") : ""), "dconf");
    GSettingsPreferences settings;
    const auto before = settings.colorScheme();
    EXPECT_FALSE(settings.setColorScheme(GSettingsPreferences::preferDark));
    EXPECT_EQ(settings.colorScheme(), before);

    const auto idle = settings.idleTime();
    EXPECT_FALSE(settings.setIdleTime(0));
    EXPECT_EQ(settings.idleTime(), idle);
}

}  // namespace
}  // namespace brevanto
