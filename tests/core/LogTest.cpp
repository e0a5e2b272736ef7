/*
 * Checks the timestamp format, the rotating file logger and the process-wide log. Logger::log()
 * only queues a line, so the fixture uses a ManualLoop queue and looks at the file after
 * runUntilIdle(); its fixed wall time makes the expected bytes computable through lineFor(). The
 * thread tests use a real SerialQueue and need flush() before they look at any result. Local time
 * depends on TZ, which belongs to the whole process, so ScopedTimeZone sets it and puts it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScratchFolder.h"
#include "core/log/Log.h"
#include "core/log/Logger.h"
#include "runtime/ManualLoop.h"
#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

using test::modeOf;
using test::readFile;
using test::writeFile;

// Sets TZ for one scope; the C library reads it again through tzset().
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied into a string, because the pointer from getenv() may no longer be valid once
        // setenv() has run.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // A variable that was not set before is removed again, not left behind as an empty one.
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// 2026-01-31T13:05:09Z
constexpr std::int64_t kSampleSeconds = 1769864709;

// The microseconds are added even when the seconds are negative: at(-1, 500'000) is half a second
// before 1970.
WallTime at(std::int64_t seconds, std::int64_t micros = 0) {
    return WallTime(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

// Whether `line` is "YYYY-MM-DDTHH:MM:SS.mmm" + ("Z" or "+hh:mm" or "-hh:mm") + " " + message;
// gives the message. (std::regex trips g++ 12's uninitialised-use warnings.)
bool isStamped(const std::string& line, std::string* message = nullptr) {
    // Compares the line from position `at` with a shape in which '9' stands for any digit and
    // other characters for themselves. A line that ends too early does not fit.
    auto fits = [&line](std::size_t at, const char* shape) {
        for (std::size_t i = 0; shape[i]; ++i) {
            if (at + i >= line.size()) return false;
            const char c = line[at + i];
            if (shape[i] == '9' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
        }
        return true;
    };
    if (!fits(0, "9999-99-99T99:99:99.999")) return false;
    // The length of the part just checked: 10 for the date, 1 for the "T" and 12 for the time with
    // milliseconds.
    std::size_t at = 23;
    if (fits(at, "Z ")) {
        // Skips the zone and the space after it: 2 characters for "Z ", 7 for one like "+01:00 ".
        at += 2;
    } else if (fits(at, "+99:99 ") || fits(at, "-99:99 ")) {
        at += 7;
    } else {
        return false;
    }
    // Written only on success; a line without a stamp leaves the caller's string as it was.
    if (message) *message = line.substr(at);
    return true;
}

// A newline at the end gives no empty last line, and a missing one goes unnoticed. Tests that care
// about the final newline compare the whole content instead.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LogTimestamp, LocalTimeWithMillisecondsAndZoneOffset) {
    struct Case {
        const char* zone;
        WallTime time;
        const char* expected;
    };
    // The sign in a POSIX TZ value is reversed: "CET-1" is one hour ahead of UTC and prints as
    // +01:00. With "LINT-14", 13:05 plus 14 hours passes midnight, so the date changes as well.
    // The last case must round down: cutting -0.5 seconds towards zero would give
    // 1970-01-01T00:00:00.
    const Case cases[] = {
        {"UTC0", at(kSampleSeconds, 123'000), "2026-01-31T13:05:09.123Z"},
        {"CET-1", at(kSampleSeconds, 123'000), "2026-01-31T14:05:09.123+01:00"},
        {"IST-5:30", at(kSampleSeconds, 123'000), "2026-01-31T18:35:09.123+05:30"},
        {"NST3:30", at(kSampleSeconds, 123'000), "2026-01-31T09:35:09.123-03:30"},
        {"LINT-14", at(kSampleSeconds, 123'000), "2026-02-01T03:05:09.123+14:00"},
        // Milliseconds are cut, not rounded up into the next second.
        {"UTC0", at(kSampleSeconds, 999'999), "2026-01-31T13:05:09.999Z"},
        {"UTC0", at(kSampleSeconds), "2026-01-31T13:05:09.000Z"},
        {"UTC0", at(-1, 500'000), "1969-12-31T23:59:59.500Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // Lives for one pass of the loop, so TZ is restored before the next case sets its own.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(logTimestamp(c.time), c.expected);
    }
}

// A logger on virtual time: lines reach the file only when the test runs the queue.
class LoggerTest : public ::testing::Test {
protected:
    // The zone is fixed as well as the time, so expected lines do not depend on the machine
    // running the test.
    LoggerTest() : zone_("CET-1") { loop->setWallTime(at(kSampleSeconds, 123'000)); }

    // The bytes one message becomes at the loop's current wall time.
    std::string lineFor(const std::string& message) const {
        // The fixture's tests leave the wall time alone, so this gives the same bytes whether it
        // is called before or after the line is written.
        return logTimestamp(loop->wallNow()) + " " + message + "\n";
    }

    // Declared first, so TZ is set before the other members are built and restored after they are
    // gone.
    ScopedTimeZone zone_;
    test::ScratchFolder scratch;
    // Neither "state" nor "Brevanto" exists at the start. Tests that need a file beforehand create
    // the folders themselves.
    std::filesystem::path file = scratch / "state/Brevanto/helper.log";
    std::filesystem::path old = scratch / "state/Brevanto/helper.log.old";
    ManualLoopPtr loop = ManualLoop::create();
    ExecutorPtr queue = loop->makeQueue("brevanto.helperlog");
    // Built from the path and the queue, so it has to come after both.
    Logger logger{file, queue};
};

TEST_F(LoggerTest, FirstLineCreatesFolderAndPrivateFileOnTheQueue) {
    logger.log("[helper] start Mac");
    EXPECT_FALSE(std::filesystem::exists(file)) << "the caller must not touch the file";

    loop->runUntilIdle();
    const std::string content = readFile(file);
    EXPECT_EQ(content, "2026-01-31T14:05:09.123+01:00 [helper] start Mac\n");
    std::string message;
    ASSERT_TRUE(isStamped(linesOf(content).at(0), &message));
    EXPECT_EQ(message, "[helper] start Mac");
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(file.parent_path()), 0700);
    EXPECT_EQ(logger.oldFile(), old);
}

TEST_F(LoggerTest, ExistingFileIsNarrowedTo0600AndAppendedTo) {
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, "earlier line\n");
    ::chmod(file.c_str(), 0644);

    logger.log("[helper] again");
    loop->runUntilIdle();
    EXPECT_EQ(readFile(file), "earlier line\n" + lineFor("[helper] again"));
    EXPECT_EQ(modeOf(file), 0600);
}

TEST_F(LoggerTest, EmbeddedLineFeedGivesAnUnstampedSecondLine) {
    logger.log("[cmd] one\ntwo");
    loop->runUntilIdle();
    const auto lines = linesOf(readFile(file));
    // One message gets one stamp, whatever it contains. Code that reads the log must expect lines
    // without a stamp.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isStamped(lines[0]));
    EXPECT_EQ(lines[1], "two");
}

TEST_F(LoggerTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
    const std::string message = "[meter] stopped";
    // The limit counts whole lines as written, so the stamp and the final newline belong to the
    // size.
    const std::string line = lineFor(message);
    struct Case {
        std::uint64_t before;
        bool rotates;
    };
    // Reaching exactly 5,242,880 bytes is allowed; one byte more rotates.
    const Case cases[] = {{Logger::sizeLimit - line.size(), false}, {Logger::sizeLimit - line.size() + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        test::ScratchFolder folder;
        const auto current = folder / "helper.log";
        const auto older = folder / "helper.log.old";
        const std::string existing(c.before, 'x');
        writeFile(current, existing);
        writeFile(older, "older copy\n");

        // A separate logger for each case, as the size has to be taken from the file just written.
        // It must stay alive until the queue has run.
        Logger sized(current, queue);
        sized.log(message);
        loop->runUntilIdle();

        if (c.rotates) {
            EXPECT_EQ(readFile(current), line);
            EXPECT_EQ(readFile(older), existing) << "the older copy is replaced";
        } else {
            // The line fits exactly, so it is appended and the older copy stays untouched.
            EXPECT_EQ(std::filesystem::file_size(current), Logger::sizeLimit);
            EXPECT_EQ(readFile(current), existing + line);
            EXPECT_EQ(readFile(older), "older copy\n");
        }
        EXPECT_EQ(modeOf(current), 0600);
    }
}

TEST_F(LoggerTest, SizeCountsLinesAppendedSinceOpening) {
    const std::string line = lineFor("[a] 1");
    std::filesystem::create_directories(file.parent_path());
    // Room for exactly two more lines.
    writeFile(file, std::string(Logger::sizeLimit - 2 * line.size(), 'x'));
    logger.log("[a] 1");
    logger.log("[a] 1");
    logger.log("[a] 1");
    loop->runUntilIdle();
    // With L the length of a line, the file starts at the limit minus 2L. Two lines bring it to
    // exactly the limit, and the third would make it the limit plus L. A logger that used only the
    // size found on opening would have kept appending.
    EXPECT_EQ(readFile(file), line) << "the third line starts a new file";
    EXPECT_EQ(std::filesystem::file_size(old), Logger::sizeLimit);
}

TEST_F(LoggerTest, OversizedLineIsWrittenWholeAfterARotationAndTheNextRotatesAgain) {
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, "some history\n");
    // Too long for even an empty file, so no rotation can make it fit. It is neither cut nor
    // dropped.
    const std::string huge(Logger::sizeLimit + 10, 'h');

    logger.log(huge);
    loop->runUntilIdle();
    EXPECT_EQ(readFile(old), "some history\n");
    EXPECT_EQ(readFile(file), lineFor(huge));

    // The file is already past the limit, so even a short line rotates, and the huge line replaces
    // "some history" as the older copy.
    logger.log("[helper] after");
    loop->runUntilIdle();
    EXPECT_EQ(readFile(old), lineFor(huge));
    EXPECT_EQ(readFile(file), lineFor("[helper] after"));
}

TEST_F(LoggerTest, OversizedLineIntoAnEmptyFileKeepsTheOlderCopy) {
    std::filesystem::create_directories(file.parent_path());
    // The file exists but holds nothing. Rotating it would replace the previous log with an empty
    // file and gain no room.
    writeFile(file, "");
    writeFile(old, "the previous log\n");
    const std::string huge(Logger::sizeLimit + 1, 'h');

    logger.log(huge);
    loop->runUntilIdle();
    EXPECT_EQ(readFile(old), "the previous log\n");
    EXPECT_EQ(readFile(file), lineFor(huge));
}

TEST_F(LoggerTest, LineThatCannotBeWrittenIsDroppedAndTheNextOneRetries) {
    // A file where the folder should be makes every open fail.
    writeFile(scratch / "state", "in the way");
    logger.log("[helper] lost");
    loop->runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(file));

    std::filesystem::remove(scratch / "state");
    // A failed open is not remembered: the next line tries again, folder creation included. The
    // lost line is not written later.
    logger.log("[helper] kept");
    loop->runUntilIdle();
    EXPECT_EQ(readFile(file), lineFor("[helper] kept"));
}

TEST(LoggerThreads, LinesFromEachThreadKeepTheirOrderAndNeverInterleave) {
    test::ScratchFolder scratch;
    const auto file = scratch / "helper.log";
    Logger logger(file, SerialQueue::create("brevanto.helperlog"));

    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop goes on changing it while the thread runs.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i) logger.log("[t" + std::to_string(t) + "] " + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    // The joins make sure that each log() call has been made; the flush then waits until those
    // lines are in the file.
    ASSERT_TRUE(logger.flush(std::chrono::seconds(30)));

    // The number expected next from each thread. Lines of different threads may mix in any order,
    // but each thread's own must count up from 0 without a gap.
    std::vector<int> next(kThreads, 0);
    const auto lines = linesOf(readFile(file));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        std::string text;
        ASSERT_TRUE(isStamped(line, &text)) << line;
        // "[t<k>] <i>"
        ASSERT_TRUE(text.size() > 5 && text.compare(0, 2, "[t") == 0 && text.compare(3, 2, "] ") == 0) << line;
        // Reads one digit, and the positions 3 and 5 around it assume the same, so kThreads must
        // not exceed 10.
        const int t = text[2] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(text.substr(5), std::to_string(next[t]++)) << line;
    }
}

TEST(LoggerThreads, FlushFromTheQueueItselfGivesUpInsteadOfWaitingForItself) {
    test::ScratchFolder scratch;
    auto queue = SerialQueue::create("brevanto.helperlog");
    Logger logger(scratch / "helper.log", queue);
    std::optional<bool> inner;
    // Runs on the queue's own thread, where the lines it would wait for cannot be written until it
    // returns.
    queue->post([&] { inner = logger.flush(std::chrono::seconds(5)); });
    // Returns true only after the posted task has finished, so inner can then be read without a
    // lock. Its limit is well above the inner 5 seconds, so it passes even if the inner call uses
    // all of its time.
    ASSERT_TRUE(logger.flush(std::chrono::seconds(30)));
    // An inner flush that never ran would leave inner without a value, which also fails this
    // comparison.
    EXPECT_EQ(inner, false);
}

TEST(GlobalLog, SinkReceivesMessagesUntilRemoved) {
    std::vector<std::string> seen;
    // The sink copies each message, as the view need not outlive the call. The sink in force
    // before is kept for putting back.
    LogSink previous = setLogSink([&seen](std::string_view message) { seen.emplace_back(message); });
    log("[helper] one");
    log(std::string("[helper] two"));
    // Must happen before the test ends, because the sink refers to the local `seen`.
    setLogSink(std::move(previous));
    EXPECT_EQ(seen, (std::vector<std::string>{"[helper] one", "[helper] two"}));
}

// The way out: another thread that logs while the process ends never gets a line in after
// the last one. Run in a child process, as it ends the process's log for good.
TEST(GlobalLogDeathTest, NothingFollowsTheLastLine) {
    // This style starts the test program anew for the child instead of only forking, which matters
    // when the parent may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::ScratchFolder scratch;
    // The state folder is set before the first log(), so the log file ends up in the scratch
    // folder. The chatter thread keeps logging across logLast(), which makes late lines likely.
    // The child gives its verdict through the exit code, 0 for success, as its variables are not
    // visible to the parent.
    EXPECT_EXIT(
        {
            ::setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
            log("[helper] before");
            std::atomic<bool> stop{false};
            std::thread chatter([&stop] {
                while (!stop.load()) log("[airplay] chatter");
            });
            std::this_thread::yield();
            logLast("[helper] SIGTERM: meter stopped, quitting");
            log("[helper] after");
            stop.store(true);
            chatter.join();
            logLast("[helper] a second last line");
            const bool flushed = flushLog(std::chrono::seconds(30));
            std::vector<std::string> lines;
            std::istringstream content(readFile(scratch / "Brevanto/helper.log"));
            for (std::string line; std::getline(content, line);) {
                // The stamp is stripped so that the first and last lines can be compared by text.
                // Any number of chatter lines may lie between them, but neither "after" nor the
                // second logLast() may come last.
                std::string message;
                if (isStamped(line, &message)) lines.push_back(message);
            }
            const bool ok = flushed && lines.size() >= 2 && lines.front() == "[helper] before" &&
                            lines.back() == "[helper] SIGTERM: meter stopped, quitting";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevanto
