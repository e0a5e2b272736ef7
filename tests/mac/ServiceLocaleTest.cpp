// Names sorted in the locale the helper really gets as a service: none at all. Nothing here
// sets a locale; the wrapper takes every locale variable away before the process starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>
#include <vector>

#include "audio/AudioControl.h"
#include "mac/AppsAndLinks.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;

TEST(ServiceLocaleTest, NamesSortCaseIgnoredWithNumbersByValueWithoutALocale) {
    // What ICU makes of a process without a locale; the test means nothing in any other.
    ASSERT_THAT(uloc_getDefault(), StrEq("en_US_POSIX"));

    std::vector<MacApp> apps{{"Zebra", "z"}, {"apple", "a"}, {"App 10", "10"}, {"banana", "b"}, {"App 2", "2"}};
    mac::AppsAndLinks::sortByName(apps);
    std::vector<std::string> appNames;
    for (const auto& app : apps) appNames.push_back(app.name);
    EXPECT_THAT(appNames, ElementsAre("App 2", "App 10", "apple", "banana", "Zebra"));

    std::vector<Headphones> headphones{{"Buds 10", "a"}, {"buds 3", "b"}, {"Buds 2", "c"}, {"AirPods", "d"}};
    audio::AudioControl::sortByName(headphones);
    std::vector<std::string> headphoneNames;
    for (const auto& set : headphones) headphoneNames.push_back(set.name);
    EXPECT_THAT(headphoneNames, ElementsAre("AirPods", "Buds 2", "buds 3", "Buds 10"));
}

}  // namespace
}  // namespace brevanto::testing
