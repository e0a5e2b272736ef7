// The limit on lines about peers nobody vouches for, on a clock the test moves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/LogRateLimit.h"

namespace brevanto {
namespace {

using std::chrono::seconds;

TEST(LogRateLimit, ABurstThenOneLinePerIntervalWithANoteOfWhatWasLeftOut) {
    TimePoint now{};
    LogRateLimit limit("[control]", "strangers", 3, seconds(5), [&] { return now; });
    std::vector<std::string> lines;
    const LogRateLimit::Log log = [&](const std::string& line) { lines.push_back(line); };

    for (int i = 0; i < 10; ++i) limit.write(log, "line " + std::to_string(i));
    EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2"}));

    now += seconds(4);  // not yet a whole interval
    limit.write(log, "line 10");
    EXPECT_EQ(lines.size(), 3u);

    now += seconds(1);
    limit.write(log, "line 11");
    limit.write(log, "line 12");
    EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2",
                                               "[control] left out 8 lines about strangers", "line 11"}));

    // After a quiet spell the whole burst is back, and one line left out reads as one.
    now += seconds(60);
    for (int i = 0; i < 3; ++i) limit.write(log, "later " + std::to_string(i));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
              (std::vector<std::string>{"[control] left out 1 line about strangers", "later 0", "later 1", "later 2"}));
}

}  // namespace
}  // namespace brevanto
