/*
 * Checks text lookup, which falls back to the key itself, and the filling of %@ markers with
 * values from left to right.
 */
#include <gtest/gtest.h>

#include "text/StringTable.h"

namespace brevanto::testing {
namespace {

TEST(StringTableTest, AMissingKeyShowsItself) {
    EXPECT_EQ(StringTable::main().lookup("Quit Brevanto"), "Quit Brevanto");
    // A one-entry table shows both outcomes: a key it has is translated, a key it lacks comes back
    // unchanged.
    const StringTable german(std::unordered_map<std::string, std::string>{{"Quit Brevanto", "Brevanto beenden"}});
    EXPECT_EQ(german.lookup("Quit Brevanto"), "Brevanto beenden");
    EXPECT_EQ(german.lookup("Show log"), "Show log");
    // The pattern isn't in the table either, so format falls back to the key and then fills its
    // marker.
    EXPECT_EQ(german.format("Connected to %@", {"Anna"}), "Connected to Anna");
}

TEST(StringTableTest, FillIsOnePass) {
    struct Case {
        const char* pattern;
        std::initializer_list<std::string_view> values;
        const char* expected;
    };
    // The value lists live as long as this array. Copied into a vector, they would point at arrays
    // already destroyed.
    const Case cases[] = {
        {"Connected to %@", {"Anna's iPhone"}, "Connected to Anna's iPhone"},
        // A phone named like a marker shows literally; the next marker takes the next value.
        {"%@ wants to connect", {"%@"}, "%@ wants to connect"},
        {"%@ wants to connect", {"%2"}, "%2 wants to connect"},
        {"Version %@ (%@)", {"%@", "42"}, "Version %@ (42)"},
        {"Version %@ (%@)", {"1.3", "-"}, "Version 1.3 (-)"},
        // A marker without a value stays; extra values are dropped.
        {"Version %@ (%@)", {"1.3"}, "Version 1.3 (%@)"},
        {"valid for %@", {"2:00", "extra"}, "valid for 2:00"},
        {"100% sure %", {"x"}, "100% sure %"},
        {"%%@", {"x"}, "%x"},
        {"", {"x"}, ""},
        {"Connected to %@", {"Zoë 📱"}, "Connected to Zoë 📱"},
    };
    // In "%%@" the first percent sign is plain text and the rest is a marker, giving "%x";
    // doubling is no escape.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(StringTable::fill(c.pattern, c.values), c.expected);
    }
}

}  // namespace
}  // namespace brevanto::testing
