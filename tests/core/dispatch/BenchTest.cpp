/*
 * Checks the bench request end to end: the dispatcher has the fake player scripts run, adds its
 * own lines about the main thread and the stored read times, then answers with a report and logs
 * it. The fake's benchText and benchTime and the engine's times are the inputs, set before the
 * request is sent. A last test covers the number formatting those lines depend on.
 */
#include <gmock/gmock.h>

#include <clocale>

#include "DispatchFixture.h"
#include "support/DecimalText.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

// Sorted, the times are 10, 20, 30, 40; with an even count the upper of the two middle values is
// taken, so the median is 30.0 and not 25.0.
TEST_F(DispatchTest, BenchReportsTheReadStatisticsWithTheUpperMedian) {
    nowPlaying->times = {40, 10, 30, 20};
    const Message reply = send(msg::bench{Player::music});
    EXPECT_EQ(reply, Message(msg::report{"Music: 3 reads\n"
                                         "  main thread: longest extra wait during the bench 0.0 ms\n"
                                         "  reads since start: 4, median 30.0 ms, max 40.0 ms"}));
    EXPECT_THAT(calls(), ElementsAre("scripts.bench music"));
    // Its own lines only, no command line.
    EXPECT_THAT(lines(), ElementsAre("[bench] Music: 3 reads",
                                     "[bench]   main thread: longest extra wait during the bench 0.0 ms",
                                     "[bench]   reads since start: 4, median 30.0 ms, max 40.0 ms"));
}

// With no read times stored, the statistics line is left out entirely instead of showing a median
// of nothing.
TEST_F(DispatchTest, BenchWithoutReadsEndsWithTheMainThreadLine) {
    scripts->benchText = "Spotify: failed";
    const Message reply = send(msg::bench{Player::spotify});
    EXPECT_EQ(reply, Message(msg::report{"Spotify: failed\n  main thread: longest extra wait during the bench 0.0 ms"}));
}

TEST_F(DispatchTest, BenchKeepsEmptyLinesInTheReportButDoesNotLogThem) {
    // The text already ends in a newline and the report adds another before its own lines, which
    // gives the second blank line.
    scripts->benchText = "first\n\nsecond\n";
    // 1.25 is exactly representable, so it is a true tie and rounds to the even digit, 1.2.
    nowPlaying->times = {1.25};
    const Message reply = send(msg::bench{Player::music});
    EXPECT_EQ(reply, Message(msg::report{"first\n\nsecond\n\n"
                                         "  main thread: longest extra wait during the bench 0.0 ms\n"
                                         "  reads since start: 1, median 1.2 ms, max 1.2 ms"}));
    EXPECT_THAT(lines(), ElementsAre("[bench] first", "[bench] second",
                                     "[bench]   main thread: longest extra wait during the bench 0.0 ms",
                                     "[bench]   reads since start: 1, median 1.2 ms, max 1.2 ms"));
}

TEST_F(DispatchTest, BenchProbeStopsWithTheBench) {
    auto replies = start(msg::bench{Player::music});
    loop->advanceBy(seconds(1.0));
    EXPECT_TRUE(replies->empty());
    // The probe keeps the loop busy while the scripts run...
    EXPECT_TRUE(loop->hasPending());
    // This reaches the two seconds of benchTime; the next 5 ms let the work that follows the
    // scripts' answer run.
    loop->advanceBy(seconds(1.0));
    loop->advanceBy(std::chrono::milliseconds(5));
    ASSERT_EQ(replies->size(), 1u);
    // ... and ends with the bench.
    loop->advanceBy(seconds(1.0));
    // A probe that still rearmed itself would leave a job here after the extra second.
    EXPECT_FALSE(loop->hasPending());
}

TEST(DecimalText, OneDecimalIsLocaleIndependent) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string behind the returned pointer.
    const std::string saved = previous ? previous : "C";
    // A locale with a decimal comma, when the machine has one.
    const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(oneDecimal(14.23), "14.2");
    EXPECT_EQ(oneDecimal(0.0), "0.0");
    EXPECT_EQ(oneDecimal(30.0), "30.0");
    // The double nearest to 0.05 lies slightly above it, so this is no tie and rounds up.
    EXPECT_EQ(oneDecimal(0.05), "0.1");
    // The locale belongs to the whole process, so later tests would inherit the decimal comma.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!german) GTEST_LOG_(INFO) << "no de_DE locale here; the decimal point was checked in the C locale only";
}

}  // namespace
}  // namespace brevanto::testing
