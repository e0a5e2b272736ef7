/*
 * Checks where the helper's files go for a given environment, and how missing folders are made.
 * The environment is a plain map passed in through a lookup function, so the path tests neither
 * read nor change the variables of the test process. The folder test works on the real disk inside
 * a ScratchFolder.
 */
#include "support/Paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "ScratchFolder.h"

namespace brevanto {
namespace {

using Env = std::map<std::string, std::string>;

// Returns null for a name missing from the map but a pointer to "" for an empty value, as getenv
// does, so both cases can be tested apart. The pointers lead into env, which must stay alive and
// unchanged during resolve.
Paths resolveFrom(const Env& env) {
    return Paths::resolve([&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

struct PathCase {
    const char* what;
    Env env;
    std::string log, defaults, legacy, autostart;
};

// An XDG variable counts only when it holds an absolute path. Unset, empty and relative values
// such as "s", "./c" or "d/" all fall back to the folder below HOME: with HOME=/home/ann the log
// goes to /home/ann/.local/state/Brevanto. The autostart entry lies directly in the config
// folder's autostart, not under Brevanto.
TEST(Paths, FollowsTheXdgRules) {
    const PathCase cases[] = {
        {"all set",
         {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
         "/s/Brevanto/helper.log", "/c/Brevanto/defaults.json", "/d/Brevanto/helper-devices.json",
         "/c/autostart/brevanto-helper.desktop"},
        {"unset", {{"HOME", "/home/ann"}},
         "/home/ann/.local/state/Brevanto/helper.log", "/home/ann/.config/Brevanto/defaults.json",
         "/home/ann/.local/share/Brevanto/helper-devices.json", "/home/ann/.config/autostart/brevanto-helper.desktop"},
        {"empty",
         {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
         "/home/ann/.local/state/Brevanto/helper.log", "/home/ann/.config/Brevanto/defaults.json",
         "/home/ann/.local/share/Brevanto/helper-devices.json", "/home/ann/.config/autostart/brevanto-helper.desktop"},
        {"relative",
         {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "s"}, {"XDG_CONFIG_HOME", "./c"}, {"XDG_DATA_HOME", "d/"}},
         "/home/ann/.local/state/Brevanto/helper.log", "/home/ann/.config/Brevanto/defaults.json",
         "/home/ann/.local/share/Brevanto/helper-devices.json", "/home/ann/.config/autostart/brevanto-helper.desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Paths paths = resolveFrom(c.env);
        EXPECT_EQ(paths.logFile(), c.log);
        EXPECT_EQ(paths.logFolder(), std::filesystem::path(c.log).parent_path());
        EXPECT_EQ(paths.defaultsFile(), c.defaults);
        EXPECT_EQ(paths.legacyDevicesFile(), c.legacy);
        EXPECT_EQ(paths.autostartFile(), c.autostart);
    }
}

TEST(Paths, HomeFromThePasswordDatabaseWhenHomeIsUnsetOrEmpty) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    ASSERT_EQ(getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found), 0);
    // getpwuid_r also returns 0 when the user has no entry and reports that through a null result,
    // so both checks are needed before pw_dir is read.
    ASSERT_NE(found, nullptr);
    const std::filesystem::path home = found->pw_dir;

    for (const Env& env : {Env{}, Env{{"HOME", ""}}}) {
        const Paths paths = resolveFrom(env);
        EXPECT_EQ(paths.home(), home);
        EXPECT_EQ(paths.defaultsFile(), home / ".config/Brevanto/defaults.json");
    }
}

TEST(Paths, MakeFolderCreatesMissingParentsPrivately) {
    test::ScratchFolder scratch;
    // With this mask an ordinary mkdir with mode 0777 would give 0755, so the 0700 expected below
    // must come from makeFolder itself. The mask belongs to the whole process, so it is put back
    // before the first ASSERT can leave the test.
    const mode_t previous = ::umask(022);
    const auto deep = scratch / "a/b/c";
    const bool made = Paths::makeFolder(deep);
    ::umask(previous);

    ASSERT_TRUE(made);
    EXPECT_EQ(test::modeOf(scratch / "a"), 0700);
    EXPECT_EQ(test::modeOf(scratch / "a/b"), 0700);
    EXPECT_EQ(test::modeOf(deep), 0700);

    // An existing folder is left as it is.
    ::chmod((scratch / "a").c_str(), 0755);
    EXPECT_TRUE(Paths::makeFolder(deep));
    EXPECT_EQ(test::modeOf(scratch / "a"), 0755);

    // A file in the way is no folder.
    test::writeFile(scratch / "file", "x");
    // Fails both when the path itself is a regular file and when one of its parents is.
    EXPECT_FALSE(Paths::makeFolder(scratch / "file"));
    EXPECT_FALSE(Paths::makeFolder(scratch / "file/below"));
}

}  // namespace
}  // namespace brevanto
