#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app/PanelModule.h"
#include "core/log/Log.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path fixture(const std::string& name) { return fs::path(BREVANTO_PANEL_FIXTURES) / (name + ".so"); }

char* probeArgv[] = {const_cast<char*>("brevanto-helper"), nullptr};

// What the probe says of each kind of module: a good one passes, a broken one is told apart
// from a display out of reach, and what a child said reaches the log cleaned.
TEST(PanelModule, TheProbeTellsAModuleFaultFromADisplayFault) {
    using Kind = PanelModule::Problem::Kind;
    struct Case {
        std::string module;
        std::optional<Kind> kind;  // none: no problem
        std::string said;          // part of the problem's text
    };
    const std::vector<Case> cases = {
        {"opens", std::nullopt, ""},
        {"refuses", Kind::display, "qt.qpa.xcb: could not connect to display :97"},
        {"ends-silently", Kind::display, "Qt ended with status 3"},
        {"hostile-text", Kind::display, "red"},
        {"no-entry", Kind::module, ": no brevantoPanelEntry"},
        {"old-abi", Kind::module, ": built for another helper"},
        {"unresolved", Kind::module, "undefined symbol: brevantoNoSuchFunction"},
        {"missing", Kind::module, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const auto problem = PanelModule::probe(fixture(c.module), 1, probeArgv);
        if (!c.kind) {
            EXPECT_FALSE(problem) << problem->text;
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, *c.kind);
        EXPECT_THAT(problem->text, HasSubstr(c.said));
        // One line, without the rest of what the child said, and no terminal controls.
        EXPECT_THAT(problem->text, Not(HasSubstr("\n")));
        EXPECT_THAT(problem->text, Not(HasSubstr("failed to start")));
        EXPECT_THAT(problem->text, Not(HasSubstr("\x1b")));
        EXPECT_THAT(problem->text, Not(HasSubstr("\x07")));
    }
}

TEST(PanelModule, LoadingInThisProcessGivesTheEntryOrWhyNot) {
    const auto good = PanelModule::load(fixture("opens"));
    ASSERT_NE(good.entry, nullptr) << good.problem;
    EXPECT_EQ(good.entry->abi, PanelEntry::kAbi);
    EXPECT_NE(good.entry->runWithPanel, nullptr);

    const auto stale = PanelModule::load(fixture("old-abi"));
    EXPECT_EQ(stale.entry, nullptr);
    EXPECT_THAT(stale.problem, HasSubstr("old-abi.so: built for another helper"));
}

// The module is looked for relative to the running executable only; this test has none there, so
// the helper says so in one line and goes on headless.
TEST(PanelModule, AMissingModuleIsOneLineAndAHeadlessRun) {
    const auto beside = PanelModule::besideExecutable();
    ASSERT_TRUE(beside);
    EXPECT_EQ(*beside, fs::read_symlink("/proc/self/exe").parent_path() / "brevanto-helper-panel.so");
    ASSERT_FALSE(fs::exists(*beside));

    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    int argc = 1;
    PanelModule::runIfUsable(argc, probeArgv);
    setLogSink(nullptr);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("[helper] the panel cannot be loaded: " + beside->string()));
    EXPECT_THAT(lines[0], HasSubstr("; running without the status item"));
}

}  // namespace
}  // namespace brevanto

namespace brevanto {
namespace {

// Where the module is looked for, relative to the executable only: beside it as built, else in
// lib/brevanto of the prefix it is installed in; the place beside it when in neither.
TEST(PanelModule, TheModuleIsBesideTheExecutableOrInItsInstalledPlace) {
    const fs::path root = fs::temp_directory_path() / ("brevanto-locate-" + std::to_string(::getpid()));
    const fs::path bin = root / "bin";
    const fs::path lib = root / "lib" / "brevanto";
    fs::create_directories(bin);
    fs::create_directories(lib);
    const fs::path executable = bin / "brevanto-helper";
    const fs::path beside = bin / PanelModule::kFileName;
    const fs::path installed = lib / PanelModule::kFileName;

    EXPECT_EQ(PanelModule::locate(executable), beside);  // in neither
    std::ofstream(installed).put('x');
    EXPECT_EQ(PanelModule::locate(executable), installed);
    std::ofstream(beside).put('x');
    EXPECT_EQ(PanelModule::locate(executable), beside);  // the build's own wins
    fs::remove_all(root);
}

}  // namespace
}  // namespace brevanto
