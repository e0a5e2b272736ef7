/*
 * Checks the settings store: typed reads over its in-memory and file forms, then what the file
 * form does on disk. The parameterised TypedReads suite runs the same body against both forms. The
 * fixture for the file tests plants a file, opens a UserDefaultsFile on it and compares the
 * values, the bytes on disk and the captured log lines. Opening does the loading, the clean-up of
 * leftover temporary files and the setting aside of bad content, so files must be planted before
 * the object is built. Changes are written straight away unless a writer queue is passed in.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "core/log/Log.h"
#include "core/settings/UserDefaultsFile.h"
#include "core/settings/UserDefaultsMemory.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using nlohmann::json;
using test::modeOf;
using test::readFile;
using test::writeFile;

class UserDefaultsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink refers to this fixture, so TearDown has to take it out again before the members
        // are destroyed. The lock allows for log lines that come from another thread.
        setLogSink([this](std::string_view line) {
            std::lock_guard guard(linesLock);
            lines.emplace_back(line);
        });
    }
    void TearDown() override { setLogSink(nullptr); }
    // Returns a copy, so callers can compare it without holding the lock.
    std::vector<std::string> logged() {
        std::lock_guard guard(linesLock);
        return lines;
    }

    test::ScratchFolder scratch;
    // Built from scratch, which must therefore stay declared above it. Nothing exists at this path
    // until store() or the first write creates it, folders included.
    std::filesystem::path file = scratch / "config/Brevanto/defaults.json";
    std::mutex linesLock;
    std::vector<std::string> lines;

    void store(const std::string& content) {
        std::filesystem::create_directories(file.parent_path());
        writeFile(file, content);
    }
};

// The typed reads behave the same over both forms.
class TypedReads : public ::testing::TestWithParam<bool> {
protected:
    test::ScratchFolder scratch;
    // Each call opens the same path within one test, so in the file form a second store sees what
    // the first one saved.
    std::unique_ptr<UserDefaults> make() {
        if (GetParam()) return std::make_unique<UserDefaultsFile>(scratch / "defaults.json");
        return std::make_unique<UserDefaultsMemory>();
    }
};

// Reads do not convert between types, with one exception: a double without a fraction can be read
// as an integer. So 7.0 gives 7, while 0.25 read as an integer is absent. A bool is no string and
// 300 is no bool. Removing a key that was never stored still counts as success.
TEST_P(TypedReads, ValuesKeepTheirTypes) {
    auto defaults = make();
    defaults->set(DefaultsKey::allowNewPhones, false);
    defaults->set(DefaultsKey::helperID, "0F0E-ID");
    defaults->set(DefaultsKey::screenSaverIdleTimeBefore, 300);
    defaults->set("ratio", 0.25);
    defaults->set("whole", 7.0);

    EXPECT_EQ(defaults->boolean(DefaultsKey::allowNewPhones), false);
    EXPECT_EQ(defaults->string(DefaultsKey::helperID), "0F0E-ID");
    EXPECT_EQ(defaults->integer(DefaultsKey::screenSaverIdleTimeBefore), 300);
    EXPECT_EQ(defaults->number("ratio"), 0.25);
    EXPECT_EQ(defaults->integer("whole"), 7);

    // Another type reads as absent.
    EXPECT_EQ(defaults->string(DefaultsKey::allowNewPhones), std::nullopt);
    EXPECT_EQ(defaults->boolean(DefaultsKey::helperID), std::nullopt);
    EXPECT_EQ(defaults->boolean(DefaultsKey::screenSaverIdleTimeBefore), std::nullopt);
    EXPECT_EQ(defaults->integer("ratio"), std::nullopt);
    EXPECT_EQ(defaults->integer(DefaultsKey::helperID), std::nullopt);
    EXPECT_EQ(defaults->boolean(DefaultsKey::coverLookup), std::nullopt);

    EXPECT_TRUE(defaults->remove(DefaultsKey::helperID));
    EXPECT_EQ(defaults->string(DefaultsKey::helperID), std::nullopt);
    EXPECT_TRUE(defaults->remove("never stored"));
}

// Numbers are true unless zero. The text cases fit one rule: skip leading blanks, then one sign,
// then zeros, and look at the next character, where Y, y, T, t or 1 to 9 means true. "  +0012"
// thus comes down to "1" and is true; "+-1" stops at the second sign and "0x1" at the x, so both
// are false.
TEST_P(TypedReads, LevelMeterReadsLeniently) {
    using V = UserDefaults::Value;
    struct Case {
        std::optional<V> stored;
        bool expected;
    };
    // The absent case has to stay first. In the file form all cases share one file, and this is
    // the one case that sets nothing before it reads, so a value saved by an earlier case would
    // show through.
    const Case cases[] = {
        {std::nullopt, false},
        {V(true), true},
        {V(false), false},
        {V(std::int64_t{0}), false},
        {V(std::int64_t{1}), true},
        {V(std::int64_t{-3}), true},
        {V(0.0), false},
        {V(0.5), true},
        {V(std::string("YES")), true},
        {V(std::string("yes")), true},
        {V(std::string("true")), true},
        {V(std::string("T")), true},
        {V(std::string("1")), true},
        {V(std::string("9")), true},
        {V(std::string("  +0012")), true},
        {V(std::string("-1")), true},
        {V(std::string("\t y")), true},
        {V(std::string("00y")), true},
        {V(std::string("0")), false},
        {V(std::string("000")), false},
        {V(std::string("no")), false},
        {V(std::string("false")), false},
        {V(std::string("")), false},
        {V(std::string("   ")), false},
        {V(std::string("+")), false},
        {V(std::string("+-1")), false},
        {V(std::string("0x1")), false},
        {V(std::string("on")), false},
    };
    for (const auto& c : cases) {
        auto defaults = make();
        if (c.stored) defaults->set(DefaultsKey::levelMeter, *c.stored);
        SCOPED_TRACE(c.stored ? std::visit([](const auto& v) { return json(v).dump(); }, *c.stored) : "absent");
        EXPECT_EQ(defaults->lenientBoolean(DefaultsKey::levelMeter), c.expected);
    }
}

// The parameter picks the form: false is the memory store, true the file store, and the names end
// in "Memory" or "File" to match.
INSTANTIATE_TEST_SUITE_P(Forms, TypedReads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

// The inner scope ends the first store, so the second one can know the values only from disk. The
// permission checks show that both the file and the folder created for it are closed to other
// users.
TEST_F(UserDefaultsFileTest, ChangesReachAPrivateFileAndTheNextStart) {
    {
        UserDefaultsFile defaults(file);
        EXPECT_TRUE(defaults.writable());
        EXPECT_TRUE(defaults.set(DefaultsKey::helperID, "A-B"));
        EXPECT_TRUE(defaults.set(DefaultsKey::levelMeter, true));
        EXPECT_TRUE(defaults.set(DefaultsKey::zentroviaAppShown, 3));
        EXPECT_TRUE(defaults.set("ratio", 1.0));
    }
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(file.parent_path()), 0700);

    UserDefaultsFile again(file);
    EXPECT_EQ(again.string(DefaultsKey::helperID), "A-B");
    EXPECT_EQ(again.boolean(DefaultsKey::levelMeter), true);
    // Comparing whole Values checks the stored type as well as the number: an integer 3 and a
    // double 3.0 would not be equal here.
    EXPECT_EQ(again.value(DefaultsKey::zentroviaAppShown), UserDefaults::Value(std::int64_t{3}));
    // A whole double stays a double.
    EXPECT_EQ(again.value("ratio"), UserDefaults::Value(1.0));
}

TEST_F(UserDefaultsFileTest, UnknownKeysAndTypesAreKept) {
    // Holds what the typed reads cannot return: a list, a map, a null and 18446744073709551615,
    // which is 2^64 - 1 and too large for a signed 64-bit integer. They read as absent, but every
    // write has to carry them along, or changing one setting would erase data that another program
    // put there.
    store(R"({"list":[1,"two"],"map":{"a":null},"nothing":null,"checkUpdates":false,"big":18446744073709551615})");
    UserDefaultsFile defaults(file);
    EXPECT_EQ(defaults.value("list"), std::nullopt);
    EXPECT_EQ(defaults.value("nothing"), std::nullopt);
    EXPECT_EQ(defaults.integer("big"), std::nullopt);
    ASSERT_TRUE(defaults.set(DefaultsKey::coverLookup, false));
    ASSERT_TRUE(defaults.remove(DefaultsKey::checkUpdates));

    const json written = json::parse(readFile(file));
    // Compared as parsed JSON, so key order and indentation do not matter.
    EXPECT_EQ(written, json::parse(R"({"list":[1,"two"],"map":{"a":null},"nothing":null,"coverLookup":false,
                                       "big":18446744073709551615})"));
}

TEST_F(UserDefaultsFileTest, LeftoverTemporaryFileIsIgnoredAndTheOldFileStaysWhole) {
    // What a crash during a write leaves behind: the finished old file and a partial new one.
    store(R"({"helperID":"KEEP-ME"})");
    // Both leftovers end in six letters or digits after ".tmp-". The look-alikes differ in one
    // respect each: "keep-me" contains a hyphen and is longer, and the other file starts with a
    // different name. The clean-up must match the full pattern, not just the ".tmp-" part.
    writeFile(scratch / "config/Brevanto/defaults.json.tmp-a1b2c3", R"({"helperID":"HALF)");
    writeFile(scratch / "config/Brevanto/defaults.json.tmp-Z9y8X7", "");
    // Names that only look alike are someone else's.
    writeFile(scratch / "config/Brevanto/defaults.json.tmp-keep-me", "x");
    writeFile(scratch / "config/Brevanto/other.json.tmp-a1b2c3", "x");

    UserDefaultsFile defaults(file);
    // Left by a helper killed while writing; removed when the next one starts.
    EXPECT_FALSE(std::filesystem::exists(scratch / "config/Brevanto/defaults.json.tmp-a1b2c3"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "config/Brevanto/defaults.json.tmp-Z9y8X7"));
    EXPECT_TRUE(std::filesystem::exists(scratch / "config/Brevanto/defaults.json.tmp-keep-me"));
    EXPECT_TRUE(std::filesystem::exists(scratch / "config/Brevanto/other.json.tmp-a1b2c3"));
    EXPECT_EQ(defaults.string(DefaultsKey::helperID), "KEEP-ME");
    EXPECT_FALSE(defaults.movedAside());
    ASSERT_TRUE(defaults.set(DefaultsKey::allowNewPhones, true));
    EXPECT_EQ(json::parse(readFile(file)), json::parse(R"({"helperID":"KEEP-ME","allowNewPhones":true})"));
}

TEST_F(UserDefaultsFileTest, WritesReplaceTheFileInsteadOfRewritingIt) {
    store(R"({"helperID":"OLD"})");
    UserDefaultsFile defaults(file);
    // A reader holding the old file keeps seeing it whole while the new one is written.
    const int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct stat before{};
    ::fstat(reader, &before);

    // Far longer than the old content, so writing into the existing file would show through the
    // open descriptor.
    ASSERT_TRUE(defaults.set(DefaultsKey::helperID, std::string(10000, 'N')));

    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    char buffer[64] = {};
    const ssize_t got = ::pread(reader, buffer, sizeof buffer - 1, 0);
    ::close(reader);
    // pread returns -1 on failure, which must not be turned into a huge length.
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), R"({"helperID":"OLD"})");
    // No temporary file is left after a write.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    // The one entry is the settings file itself.
    EXPECT_EQ(entries, 1u);
}

// A child process saves without pause and the parent kills it at an arbitrary moment. Whichever
// step was cut short, the next start must find a complete file with the untouched key and every
// change that was reported as done.
TEST_F(UserDefaultsFileTest, ProcessKilledWhileWritingLeavesAWholeFile) {
    store(R"({"helperID":"STABLE"})");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block by returning; it is killed, or ends through _exit, which
    // skips the test framework's exit handlers and the fixture's clean-up that belong to the
    // parent.
    if (child == 0) {
        ::close(ready[0]);
        UserDefaultsFile defaults(file);
        for (std::int64_t i = 1;; ++i) {
            defaults.set("counter", i);
            // The length changes every round, from 0 to 49000 characters, and drops back to 0 at
            // each multiple of 50, so files both grow and shrink.
            defaults.set("padding", std::string(static_cast<std::size_t>(i % 50) * 1000, 'p'));
            // Sent after both changes of the round are saved, so n bytes read by the parent mean
            // that at least n rounds are on disk.
            if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        }
    }
    ::close(ready[1]);
    // Let it write a while, then kill it wherever it is.
    char byte;
    // The parent has closed its own write end, so if the child died early this read would return 0
    // and fail the check instead of blocking.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);

    // Opened before the folder is listed, because opening is what removes a temporary file left by
    // the kill.
    UserDefaultsFile after(file);
    EXPECT_FALSE(after.movedAside()) << "the file was left half-written";
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(after.string(DefaultsKey::helperID), "STABLE");
    // Forty bytes were read, so round 40 was complete; later rounds can only raise the counter.
    EXPECT_GE(after.integer("counter").value_or(0), 40);
}

TEST_F(UserDefaultsFileTest, CorruptFileIsMovedAsideAndNeverOverwritten) {
    const std::string broken = R"({"helperID":"ORIGINAL", oops)";
    store(broken);
    {
        UserDefaultsFile defaults(file);
        const auto aside = scratch / "config/Brevanto/defaults.json.corrupt";
        EXPECT_EQ(defaults.movedAside(), aside);
        // Moving the bad file away frees its name, so saving goes on as usual. lostEarlierValues
        // still tells callers that the missing values were lost rather than never set.
        EXPECT_TRUE(defaults.writable());
        EXPECT_TRUE(defaults.lostEarlierValues());
        EXPECT_EQ(logged(), std::vector<std::string>{"[settings] " + file.string() +
                                                      " is not a settings file; kept as " + aside.string() +
                                                      ", starting with fresh settings"});
        EXPECT_EQ(defaults.string(DefaultsKey::helperID), std::nullopt);
        ASSERT_TRUE(defaults.set(DefaultsKey::helperID, "NEW"));
        EXPECT_EQ(readFile(aside), broken);
    }
    // A second bad file does not replace the first copy.
    store("[1,2,3]");
    UserDefaultsFile second(file);
    EXPECT_EQ(second.movedAside(), scratch / "config/Brevanto/defaults.json.corrupt.1");
    EXPECT_EQ(readFile(scratch / "config/Brevanto/defaults.json.corrupt"), broken);
    EXPECT_EQ(readFile(scratch / "config/Brevanto/defaults.json.corrupt.1"), "[1,2,3]");
}

// The brackets are well paired, so it is the depth alone that gets this file refused. Such a file
// has to be recognised before it is parsed in full.
TEST_F(UserDefaultsFileTest, ADeeplyNestedFileIsSetAsideLikeACorruptOne) {
    // 200 KB of brackets: read whole it would take the reader's stack, written back indented
    // it would grow to gigabytes.
    const std::string deep = R"({"helperID":"X","n":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    store(deep);
    UserDefaultsFile defaults(file);
    const auto aside = scratch / "config/Brevanto/defaults.json.corrupt";
    EXPECT_EQ(defaults.movedAside(), aside);
    EXPECT_EQ(defaults.string(DefaultsKey::helperID), std::nullopt);
    EXPECT_EQ(readFile(aside), deep);
    ASSERT_TRUE(defaults.set(DefaultsKey::helperID, "NEW"));
    // Shows that the new file holds just the new value and nothing of the refused content.
    EXPECT_LT(readFile(file).size(), 100u);

    // Nesting inside a text is only text, and modest nesting from another writer is kept.
    store(R"({"note":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[","other":[[[[1]]]]})");
    UserDefaultsFile modest(file);
    EXPECT_FALSE(modest.movedAside());
    // All 48 brackets are back. A depth check that counted brackets inside quotes would have
    // mistaken this text for deep nesting.
    EXPECT_EQ(modest.string("note").value_or("").size(), 48u);
}

TEST_F(UserDefaultsFileTest, AFileWithANulByteIsSetAsideWhole) {
    // The JSON reader would stop at the NUL and the next write would drop what follows it.
    const std::string damaged = std::string(R"({"helperID":"X"})") + '\0' + R"({"kept":"after"})";
    store(damaged);
    UserDefaultsFile defaults(file);
    const auto aside = scratch / "config/Brevanto/defaults.json.corrupt";
    EXPECT_EQ(defaults.movedAside(), aside);
    // The copy has to include the bytes after the NUL, so the file is kept as it was rather than
    // written anew from what could be parsed.
    EXPECT_EQ(readFile(aside), damaged);
    EXPECT_EQ(defaults.string(DefaultsKey::helperID), std::nullopt);
}

TEST_F(UserDefaultsFileTest, UnreadableFileIsLeftAloneAndChangesStayInMemory) {
    // A folder in the file's place opens but cannot be read.
    std::filesystem::create_directories(file / "inside");
    UserDefaultsFile defaults(file);
    // Unlike a corrupt file, an unreadable one is not moved, so nothing may be saved over it. The
    // earlier values still count as lost, since they could not be loaded.
    EXPECT_FALSE(defaults.writable());
    EXPECT_FALSE(defaults.movedAside());
    EXPECT_TRUE(defaults.lostEarlierValues());
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0], "[settings] " + file.string() +
                               " cannot be read (Is a directory); settings changed this run are not kept");
    // The result tells whether the change will be kept, not whether it took effect: set returns
    // false here, yet the next read gives the new value.
    EXPECT_FALSE(defaults.set(DefaultsKey::coverLookup, false));
    EXPECT_EQ(defaults.boolean(DefaultsKey::coverLookup), false);
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
}

TEST_F(UserDefaultsFileTest, WritesLeaveTheCallersThreadAndLandInTheOrderOfTheChanges) {
    auto loop = ManualLoop::create();
    // The queue's jobs run only when the test drives the loop, so the state between a change and
    // its write can be examined. With a queue, set returning true means the change was accepted,
    // not that it is on disk.
    auto writer = loop->makeQueue("brevanto.defaults");
    UserDefaultsFile defaults(file, writer);

    // Each change is there at once for readers; the disk follows on the writer's queue.
    ASSERT_TRUE(defaults.set(DefaultsKey::levelMeter, true));
    ASSERT_TRUE(defaults.set(DefaultsKey::coverLookup, false));
    ASSERT_TRUE(defaults.set(DefaultsKey::levelMeter, false));
    EXPECT_EQ(defaults.boolean(DefaultsKey::levelMeter), false);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The pending job cannot run while this thread waits, so the flush times out and reports
    // false. After the loop has run, the same call succeeds.
    EXPECT_FALSE(defaults.flush(milliseconds(1)));

    // One write takes every change made before it, and ends with the last value.
    EXPECT_EQ(loop->runUntilIdle(), 1u);
    EXPECT_EQ(json::parse(readFile(file)), json::parse(R"({"levelMeter":false,"coverLookup":false})"));
    EXPECT_TRUE(defaults.flush(milliseconds(1)));

    // The earlier write has finished, so this change must schedule a new one. If the store still
    // believed a write was pending, the file would stay at the old values.
    ASSERT_TRUE(defaults.remove(DefaultsKey::coverLookup));
    ASSERT_TRUE(defaults.set(DefaultsKey::helperID, "ID-2"));
    loop->runUntilIdle();
    EXPECT_EQ(json::parse(readFile(file)), json::parse(R"({"levelMeter":false,"helperID":"ID-2"})"));
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_TRUE(logged().empty());
}

TEST_F(UserDefaultsFileTest, AFileThatCannotBeWrittenIsLoggedOnceAndTheValuesHoldForTheRun) {
    // Nobody, not even root, can make a file in a process's /proc folder.
    const std::filesystem::path unwritable = "/proc/self/brevanto-defaults.json";
    // Opening a path where no file exists logs nothing; the single line expected below comes from
    // the failed saves.
    UserDefaultsFile defaults(unwritable);
    EXPECT_FALSE(defaults.set(DefaultsKey::helperID, "KEPT"));
    EXPECT_FALSE(defaults.set(DefaultsKey::levelMeter, true));

    EXPECT_EQ(defaults.string(DefaultsKey::helperID), "KEPT");
    EXPECT_EQ(defaults.boolean(DefaultsKey::levelMeter), true);
    const auto said = logged();
    ASSERT_EQ(said.size(), 1u) << "the same failure is logged once";
    // rfind with start position 0 matches only at the beginning, so this is a prefix check. The
    // system's own error text follows the prefix and is left open.
    EXPECT_EQ(said[0].rfind("[settings] could not save /proc/self/brevanto-defaults.json: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("; the settings stay as they are until the helper quits"), std::string::npos) << said[0];
}

}  // namespace
}  // namespace brevanto
