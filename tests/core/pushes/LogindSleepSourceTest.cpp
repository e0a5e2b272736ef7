// The logind sleep source where there is no bus to listen on.
#include <gtest/gtest.h>

#include "platform/linux/LogindSleepSource.h"

namespace brevanto {
namespace {

TEST(LogindSleepSource, WithoutABusItStaysSilent) {
    LogindSleepSource source("unix:path=/nonexistent/brevanto-test-bus");
    int reports = 0;
    source.observe([&](const std::string&) { ++reports; });
    source.observe([&](const std::string&) { ++reports; });
    EXPECT_FALSE(source.listening());
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace brevanto
