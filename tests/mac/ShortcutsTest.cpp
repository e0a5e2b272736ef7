// Shortcuts: the listing's parse, the one-shot ending, and runs of a stand-in shortcuts tool
// (a script in a temporary folder) on virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mac/Shortcuts.h"
#include "platform/PlatformBundle.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedShortcuts.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kQuick = "11111111-2222-3333-4444-555555555555";
// This id and the next differ only in letter case, so they also check that ids are matched
// exactly. Code that folded case would mix up the two scripted outcomes below, and would find
// kQuiet on the simulated desktop, which holds only kLoud.
const std::string kLoud = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const std::string kQuiet = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kSlow = "00000000-0000-0000-0000-000000000001";
const std::string kChatty = "00000000-0000-0000-0000-000000000002";

// The id is the last bracketed group of a line, so "Pair (id) (id)" keeps the first group in its
// name. Blanks around the name are trimmed, but a blank must stand before the bracket and only a
// carriage return may follow it. An id is judged by length and characters alone: one short, one
// long or a G is refused, while a run of hyphens passes.
TEST(ShortcutsListingTest, OnlyWholeLinesOfNameAndIdAreShortcuts) {
    struct Case {
        std::string line;
        std::vector<MacShortcut> expected;
    };
    const std::string id = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
    const std::vector<Case> cases{
        {"Morning (" + id + ")", {{id, "Morning"}}},
        {" \t Morning \t (" + id + ")", {{id, "Morning"}}},
        {"Lights (all) off (" + id + ")", {{id, "Lights (all) off"}}},
        {"Pair (" + id + ") (" + id + ")", {{id, "Pair (" + id + ")"}}},
        {"lower (" + std::string("0a1b2c3d-4e5f-6789-abcd-ef0123456789") + ")",
         {{"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "lower"}}},
        {"Hyphens (------------------------------------)", {{"------------------------------------", "Hyphens"}}},
        {"CRLF (" + id + ")\r", {{id, "CRLF"}}},
        {"   (" + id + ")", {}},
        {" (" + id + ")", {}},
        {"Shortcuts:", {}},
        {"", {}},
        {"Short (" + id.substr(1) + ")", {}},
        {"Long (" + id + "0)", {}},
        {"Letters (0A1B2C3D-4E5F-6789-ABCD-EF012345678G)", {}},
        {"No blank(" + id + ")", {}},
        {"Trailing (" + id + ") ", {}},
        {"Broken\rname (" + id + ")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mac::Shortcuts::parseListing(c.line), c.expected) << c.line;

    // Lines that don't parse are skipped without ending the listing. The byte FF cannot occur in
    // UTF-8, so it comes back as the replacement character, EF BF BD, and the shortcut is kept.
    const std::string listing = "Header\n\nFirst (" + id + ")\nbad line\nSecond\xFF (" + kQuick + ")\n";
    EXPECT_EQ(mac::Shortcuts::parseListing(listing),
              (std::vector<MacShortcut>{{id, "First"}, {kQuick, "Second\xEF\xBF\xBD"}}));

    // A long listing is read whole.
    std::string many;
    // All hundred lines carry the same id, so the count of 100 also shows that repeated ids are
    // not merged.
    for (int i = 0; i < 100; ++i) many += "Shortcut " + std::to_string(i) + " (" + id + ")\n";
    const auto all = mac::Shortcuts::parseListing(many);
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.back().name, "Shortcut 99");
}

TEST(EndingTest, TheFirstOutcomeWinsAndTheWaiterHearsItOnce) {
    // Either thread may win, so the race is repeated and the checks accept both outcomes, provided
    // exactly one is heard.
    for (int round = 0; round < 200; ++round) {
        mac::Ending ending;
        std::atomic<int> heard{0};
        std::atomic<int> value{-1};
        // Registered before the threads start, so the callback runs during the race; hence the
        // atomics.
        ending.wait([&](bool ended) {
            ++heard;
            value = ended;
        });
        std::thread a([&] { ending.finish(true); });
        std::thread b([&] { ending.finish(false); });
        a.join();
        b.join();
        EXPECT_EQ(heard.load(), 1);
        // Starts as the opposite of the recorded outcome: with value 1 it is false and must turn
        // true. A later wait that did not call back before returning would leave it wrong and
        // fail.
        bool late = !value;
        ending.wait([&](bool ended) { late = ended; });
        EXPECT_EQ(late, value == 1) << "a later wait hears the recorded outcome at once";
    }
}

// A stand-in shortcuts tool that logs each call.
class ShortcutsRunTest : public ::testing::Test {
protected:
    ShortcutsRunTest() {
        std::string pattern = (fs::temp_directory_path() / "brevanto-shortcuts-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        tool = dir / "shortcuts";
        std::ofstream script(tool);
        // Each call is logged as one line of its arguments. Loud pads its message with blanks and
        // also writes to standard output, which must not reach the error text. Slow records its
        // shell's pid and then uses exec, so that pid is the sleep itself and signals reach it
        // directly. Chatty turns 300000 zero bytes into x, far more than the 64 KiB that are kept.
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << (dir / "calls").string() << "'\n"
               << "case \"$1\" in\n"
               << "list)\n"
               << "  echo 'Quick (" << kQuick << ")'\n"
               << "  echo 'Loud (" << kLoud << ")'\n"
               << "  echo 'Quiet (" << kQuiet << ")'\n"
               << "  echo 'Slow (" << kSlow << ")'\n"
               << "  echo 'Chatty (" << kChatty << ")' ;;\n"
               << "run)\n"
               << "  case \"$2\" in\n"
               << "  " << kQuick << ") exit 0 ;;\n"
               << "  " << kLoud << ") printf '\\n  the lamp is unreachable \\n\\n' >&2; echo out; exit 1 ;;\n"
               << "  " << kQuiet << ") echo ignored; exit 1 ;;\n"
               << "  " << kSlow << ") echo $$ > '" << (dir / "slow.pid").string() << "'; exec sleep 30 ;;\n"
               << "  " << kChatty << ") head -c 300000 /dev/zero | tr '\\000' x >&2; exit 3 ;;\n"
               << "  esac ;;\n"
               << "esac\n";
        // Closed before any run: Linux refuses to execute a file that is still open for writing,
        // and the text may still sit in the stream's buffer.
        script.close();
        ::chmod(tool.c_str(), 0755);
        platform = basicPlatform(Runtime::manual(loop));
        mac::Shortcuts::Options options;
        options.tool = tool.string();
        shortcuts = mac::Shortcuts::make(platform, options);
    }
    // Ends a slow tool left behind by a test that stopped early. Its pid is read from a file in
    // the folder, so this comes before the removal.
    ~ShortcutsRunTest() override {
        if (const auto pid = slowPid()) ::kill(*pid, SIGKILL);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Starts a run and drives the loop (in real time, bounded) until it has started its tool
    // or answered.
    std::shared_ptr<std::optional<ErrorText>> start(const std::string& id) {
        // Two levels of optional: the outer one is empty until an answer comes, the inner one is
        // empty on success. The callback shares ownership, so an answer that arrives after the
        // caller has gone still has somewhere to go.
        auto result = std::make_shared<std::optional<ErrorText>>();
        shortcuts->run(id, [result](ErrorText error) { *result = std::move(error); });
        return result;
    }
    // The deadline is real time, because the tool is a real process. Virtual time stands still
    // here, so waiting for the tool cannot set off the timeouts under test.
    template <class Done>
    bool pumpUntil(Done done, std::chrono::seconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            loop->runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    ErrorText runToEnd(const std::string& id) {
        auto result = start(id);
        EXPECT_TRUE(pumpUntil([&] { return result->has_value(); })) << id;
        // An unanswered run becomes a text that no test expects, so the caller's comparison fails
        // too.
        return result->value_or("no answer");
    }
    std::vector<std::string> calls() const {
        std::ifstream in(dir / "calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::optional<pid_t> slowPid() const {
        std::ifstream in(dir / "slow.pid");
        pid_t pid = 0;
        // The shell creates the file before echo fills it, so an empty file counts as not started
        // yet and the caller polls again.
        if (in >> pid && pid > 0) return pid;
        return std::nullopt;
    }
    bool alive(pid_t pid) const {
        // A zombie counts as ended: its watcher reaps it right after.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        // The command name stands in brackets and may itself contain brackets or blanks, so the
        // last one is sought. In "42 (sleep) S 1" it is at index 9 and the state letter at 11.
        const auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
    }

    fs::path dir;
    fs::path tool;
    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<PlatformBundle> platform;
    std::shared_ptr<mac::Shortcuts> shortcuts;
};

TEST_F(ShortcutsRunTest, TheListingComesFromTheTool) {
    EXPECT_EQ(shortcuts->listShortcuts(),
              (std::vector<MacShortcut>{{kQuick, "Quick"}, {kLoud, "Loud"}, {kQuiet, "Quiet"}, {kSlow, "Slow"},
                                        {kChatty, "Chatty"}}));
    EXPECT_THAT(calls(), ElementsAre("list --show-identifiers"));
}

TEST_F(ShortcutsRunTest, OutcomesOfRunsThatEndWithinTheWait) {
    struct Case {
        std::string id;
        ErrorText expected;
    };
    // Quiet writes only to standard output, so its error has neither colon nor message.
    const std::vector<Case> cases{
        {kQuick, std::nullopt},
        {kLoud, "shortcut " + kLoud + " ended with 1: the lamp is unreachable"},
        {kQuiet, "shortcut " + kQuiet + " ended with 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(runToEnd(c.id), c.expected) << c.id;

    // Standard error is drained while the tool runs, so a chatty shortcut never stalls on a
    // full pipe; what it said is kept up to a bound.
    const ErrorText chatty = runToEnd(kChatty);
    ASSERT_TRUE(chatty);
    const std::string head = "shortcut " + kChatty + " ended with 3: ";
    EXPECT_EQ(chatty->substr(0, head.size()), head);
    // Of the 300000 bytes written, exactly 65536 are kept after the head.
    EXPECT_EQ(chatty->size(), head.size() + 64 * 1024) << chatty->substr(0, 400);
    EXPECT_EQ(chatty->find_first_not_of('x', head.size()), std::string::npos);
}

TEST_F(ShortcutsRunTest, AnUnknownIdStartsNothing) {
    // One digit short of kQuick; the next is a name instead of an id. Each attempt asks for a
    // fresh listing, hence two list calls and no run call.
    EXPECT_EQ(runToEnd("11111111-2222-3333-4444-55555555555"), ErrorText("shortcuts: unknown shortcut"));
    EXPECT_EQ(runToEnd("Quick"), ErrorText("shortcuts: unknown shortcut"));
    EXPECT_THAT(calls(), ElementsAre("list --show-identifiers", "list --show-identifiers"));
}

TEST_F(ShortcutsRunTest, WithoutTheToolTheListIsEmptyAndEveryShortcutUnknown) {
    mac::Shortcuts::Options options;
    options.tool = (dir / "missing" / "shortcuts").string();
    shortcuts = mac::Shortcuts::make(platform, options);
    EXPECT_THAT(shortcuts->listShortcuts(), IsEmpty());
    EXPECT_EQ(runToEnd(kQuick), ErrorText("shortcuts: unknown shortcut"));
}

TEST_F(ShortcutsRunTest, ASlowShortcutAnswersAfterTheWaitAndIsEndedLater) {
    const TimePoint begin = loop->now();
    auto result = start(kSlow);
    // The tool must really be running before virtual time moves, or the steps below would measure
    // nothing.
    ASSERT_TRUE(pumpUntil([&] { return slowPid().has_value(); })) << "the slow shortcut never started";
    const pid_t pid = *slowPid();
    loop->runUntilIdle();
    EXPECT_FALSE(result->has_value());

    // Brackets the wait from both sides: no answer at 5.9 s, an answer at 6.0 s.
    loop->advanceBy(seconds(5.9));
    EXPECT_FALSE(result->has_value()) << "answered before the wait ran out";
    loop->advanceBy(seconds(0.1));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, std::nullopt) << "still running counts as started";
    EXPECT_TRUE(alive(pid));

    // 6.0 + 53.9 = 59.9 s, just before the limit; the last 0.1 s reaches 60. The script sleeps 30
    // real seconds and the pump below gives up after 10, so an end seen there is not the sleep
    // running out.
    loop->advanceBy(seconds(53.9));
    EXPECT_TRUE(alive(pid));
    loop->advanceBy(seconds(0.1));
    EXPECT_EQ(loop->now() - begin, seconds(60));
    EXPECT_TRUE(pumpUntil([&] { return !alive(pid); })) << "not ended about 60 s after it started";
}

TEST_F(ShortcutsRunTest, TheSimulatedDesktopAnswersTheToolItself) {
    // Shares the fixture's loop, so runToEnd drives the simulated desktop as well. The script is
    // not used here.
    auto world = SimulatedDesktop::create(Runtime::manual(loop));
    platform = simulatedPlatform(world);
    SimulatedShortcuts simulated(world);
    simulated.add({kQuick, "Morning", 0, ""});
    simulated.add({kLoud, "Lamp", 2, "no lamp\n"});
    shortcuts = mac::Shortcuts::make(platform);

    EXPECT_EQ(shortcuts->listShortcuts(), (std::vector<MacShortcut>{{kQuick, "Morning"}, {kLoud, "Lamp"}}));
    EXPECT_EQ(runToEnd(kQuick), std::nullopt);
    EXPECT_EQ(runToEnd(kLoud), ErrorText("shortcut " + kLoud + " ended with 2: no lamp"));
    EXPECT_EQ(runToEnd(kQuiet), ErrorText("shortcuts: unknown shortcut"));
    // The refused kQuiet is absent: an unknown id never reaches the tool's run.
    EXPECT_THAT(simulated.ran(), ElementsAre(kQuick, kLoud));
}

}  // namespace
}  // namespace brevanto
