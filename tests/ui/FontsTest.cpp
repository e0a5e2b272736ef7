/*
 * Checks how the kit finds its resource bundle, registers the fonts inside it and resolves its
 * text styles to real faces. Candidate folders are derived from the executable and library
 * locations, the first one holding the bundle is taken, and its fonts are then registered by name,
 * with problems reported through a log sink. The registration tests build bundles of their own
 * from copied font files, under one root shared by the whole process. The resolution test at the
 * end instead uses the fonts registered by the test environment.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <fstream>

#include "BrevantoFonts.h"
#include "KitTestSupport.h"
#include "ResourceBundle.h"
#include "style/QtStyle.h"

namespace brevanto::testing {
namespace {

namespace fs = std::filesystem;

// The build supplies this path as a macro; the tests only copy fonts out of it.
const fs::path kFontSource = BREVANTO_UI_FONT_SOURCE;

// Qt keeps a registered font by its file, so the bundles made here stay until the process
// ends; deleting them would leave faces that no longer load.
const fs::path& bundleRoot() {
    // A function-local static is created on first use and destroyed at program exit, so all tests
    // share one root that outlives each fixture.
    static ScratchDir root;
    return root.path();
}

class FontBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Every bundle has the same folder name, so each test gets a parent folder named after
        // itself to keep them apart.
        place = bundleRoot() / info->name();
        fs::create_directories(place);
    }

    // A bundle in the scratch folder; fonts go into `sub` ("Fonts", or "" for the top level).
    fs::path makeBundle(const fs::path& place, const std::string& sub, std::initializer_list<const char*> names) {
        const fs::path bundle = place / ResourceBundle::kName;
        fs::create_directories(bundle / sub);
        // copy_file throws if the target exists, so a font may be listed only once per bundle.
        for (const char* name : names) fs::copy_file(kFontSource / (std::string(name) + ".ttf"), bundle / sub / (std::string(name) + ".ttf"));
        return bundle;
    }

    BrevantoFonts::LogSink sink() {
        // The sink captures the fixture, so it must not be called after the test has ended.
        return [this](const std::string& line) { lines.push_back(line); };
    }

    fs::path place;
    std::vector<std::string> lines;
};

TEST_F(FontBundleTest, FontsAtTheTopLevelRegisterAllThree) {
    const fs::path bundle = makeBundle(place, "", {"Outfit", "Geist", "GeistMono"});
    // The result lists the registered names in a fixed order, and the log stays empty when nothing
    // went wrong.
    EXPECT_EQ(BrevantoFonts::registerFontsIn(bundle, sink()), (std::vector<std::string>{"Outfit", "Geist", "GeistMono"}));
    EXPECT_TRUE(lines.empty());
}

TEST_F(FontBundleTest, TheFontsFolderComesFirst) {
    const fs::path bundle = makeBundle(place, "Fonts", {"Outfit", "Geist", "GeistMono"});
    // A broken file at the top level is never looked at while the folder has the font.
    std::ofstream(bundle / "Geist.ttf") << "not a font";
    EXPECT_EQ(BrevantoFonts::registerFontsIn(bundle, sink()).size(), 3u);
    // Had the broken top-level Geist been tried, it would have left a line here.
    EXPECT_TRUE(lines.empty());
}

TEST_F(FontBundleTest, AMissingFileIsLoggedOnceAndTheOthersStillRegister) {
    const fs::path bundle = makeBundle(place, "Fonts", {"Outfit", "Geist"});
    EXPECT_EQ(BrevantoFonts::registerFontsIn(bundle, sink()), (std::vector<std::string>{"Outfit", "Geist"}));
    EXPECT_EQ(lines, std::vector<std::string>{"Font file missing: GeistMono"});
}

TEST_F(FontBundleTest, ARefusedFileIsLoggedWithUnknown) {
    const fs::path bundle = makeBundle(place, "Fonts", {"Geist", "GeistMono"});
    // The file exists but is no font, so it is reported as not registered rather than missing, and
    // the remaining two still go through.
    std::ofstream(bundle / "Fonts" / "Outfit.ttf") << "0123456789";
    EXPECT_EQ(BrevantoFonts::registerFontsIn(bundle, sink()), (std::vector<std::string>{"Geist", "GeistMono"}));
    EXPECT_EQ(lines, std::vector<std::string>{"Font not registered Outfit: unknown"});
}

TEST_F(FontBundleTest, ASecondRegistrationDoesNothing) {
    const fs::path bundle = makeBundle(place, "Fonts", {"Geist"});
    int lookups = 0;
    FontRegistration registration(
        [&] {
            ++lookups;
            return bundle;
        },
        sink());
    registration.registerOnce();
    // Only Geist is in the bundle, so Outfit and GeistMono log one line each. The second call adds
    // no lines and does not look up the bundle again.
    EXPECT_EQ(lines.size(), 2u);
    registration.registerOnce();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lookups, 1);
}

TEST(ResourceBundleTest, CandidatesInOrder) {
    // The share folder is found from the parent of the executable's folder: /opt/b/bin leads to
    // /opt/b/share/brevanto. Next come the library's folder and the executable's own.
    EXPECT_EQ(ResourceBundle::candidatesFor(fs::path("/opt/b/bin"), fs::path("/opt/b/lib")),
              (std::vector<fs::path>{"/opt/b/share/brevanto", "/opt/b/lib", "/opt/b/bin"}));
    EXPECT_EQ(ResourceBundle::candidatesFor(fs::path("/opt/b/bin"), std::nullopt),
              (std::vector<fs::path>{"/opt/b/share/brevanto", "/opt/b/bin"}));
    // Without an executable path both places derived from it drop out, leaving just the library's
    // folder.
    EXPECT_EQ(ResourceBundle::candidatesFor(std::nullopt, fs::path("/opt/b/lib")), (std::vector<fs::path>{"/opt/b/lib"}));
}

TEST(ResourceBundleTest, TheRealCandidatesComeFromTheExecutableNotTheCurrentFolder) {
    const auto places = ResourceBundle::candidates();
    ASSERT_EQ(places.size(), 3u);
    // Linux exposes the running binary as this symbolic link, which does not depend on the current
    // folder.
    const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(places[0], (exeDir / ".." / "share" / "brevanto").lexically_normal());
    EXPECT_EQ(places[2], exeDir);
    // The kit is linked statically, so its code lives in the executable.
    EXPECT_EQ(places[1], fs::canonical(exeDir));
    // The build places the bundle beside the test binary.
    EXPECT_EQ(ResourceBundle::module(), exeDir / ResourceBundle::kName);
}

TEST(ResourceBundleTest, FirstPlaceThatHoldsTheBundleWins) {
    ScratchDir scratch;
    const fs::path a = scratch.path() / "a", b = scratch.path() / "b", c = scratch.path() / "c";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(c / ResourceBundle::kName);
    // A plain file of that name is not a bundle.
    std::ofstream(b / ResourceBundle::kName) << "";
    // Folder a is empty and b holds only a plain file, so the search has to go on to c.
    EXPECT_EQ(ResourceBundle::find({a, b, c}), c / ResourceBundle::kName);

    fs::create_directories(a / ResourceBundle::kName);
    // Now a holds a bundle too, and the earlier place wins over c.
    EXPECT_EQ(ResourceBundle::find({a, b, c}), a / ResourceBundle::kName);
    EXPECT_EQ(ResourceBundle::find({}), std::nullopt);
}

TEST(ResourceBundleDeathTest, NoBundleStopsTheProcess) {
    // In this style GoogleTest runs the binary anew for the child process instead of carrying on
    // from a fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir scratch;
    EXPECT_DEATH(ResourceBundle::require({scratch.path()}), "unable to find bundle named BrevantoPackages_BrevantoUI");
}

// The kit's own fonts, registered by the test environment, resolve to real faces.
TEST(FontResolutionTest, FamiliesAndFacesResolve) {
    EXPECT_TRUE(QFontDatabase::styles("Geist").contains("Medium"));
    EXPECT_TRUE(QFontDatabase::styles("Geist").contains("Regular"));

    // QFontInfo describes the font Qt actually matched, not the one requested, so a silent
    // fallback to another family would show up here.
    const QFontInfo medium(toQFont(TextStyle::body13Medium()));
    EXPECT_EQ(medium.family(), "Geist");
    EXPECT_EQ(medium.styleName(), "Medium");

    const QFontInfo regular(toQFont(TextStyle::body13()));
    EXPECT_EQ(regular.family(), "Geist");
    EXPECT_EQ(regular.weight(), 400);

    const QFontInfo mono(toQFont(TextStyle::mono(12)));
    EXPECT_EQ(mono.family(), "Geist Mono");
    EXPECT_EQ(mono.weight(), 400);

    const QFontInfo outfit(toQFont(TextStyle::title(22)));
    EXPECT_EQ(outfit.family(), "Outfit");
    EXPECT_EQ(outfit.weight(), 300);
    EXPECT_EQ(outfit.styleName(), "Light");
}

}  // namespace
}  // namespace brevanto::testing
