// Opening apps and links, the installed-apps scan and app icons, on the simulated desktop whose
// app folders are a temporary tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mac/AppIcons.h"
#include "mac/AppsAndLinks.h"
#include "platform/RgbaImage.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedPlatform.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TempTree {
    fs::path root;
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "brevanto-apps-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string
        // of its own, and each tree gets a fresh directory.
        root = ::mkdtemp(pattern.data());
    }
    ~TempTree() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Members depend on ones declared above them: the loop drives the world, the world backs platform
// and catalog, and apps works on platform. Destruction runs in reverse, so the folder tree goes
// last of these. The catalog root is set when apps already exists, so apps has to look the folders
// up at scan time.
class AppsAndLinksTest : public ::testing::Test {
protected:
    AppsAndLinksTest() {
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        catalog.setRoot(tree.root);
    }

    ErrorText openApp(const std::string& id) {
        // An ErrorText without a value means success, so a second optional around it tells success
        // apart from a completion that has not run. The callback writes to this local by reference
        // and therefore has to run before the function returns, which is why the loop is advanced
        // here.
        std::optional<ErrorText> result;
        apps.openApp(id, [&](ErrorText error) { result = std::move(error); });
        EXPECT_FALSE(result) << "the completion never runs inside the call";
        loop->advanceBy(seconds(1));
        EXPECT_TRUE(result);
        return result.value_or("no answer");
    }
    std::vector<std::string> names() const {
        std::vector<std::string> list;
        for (const auto& app : apps.installedApps()) list.push_back(app.name + " " + app.bundleID);
        return list;
    }

    UErrorCode status = U_ZERO_ERROR;
    TempTree tree;
    ManualLoopPtr loop = ManualLoop::create();
    SimulatedDesktopPtr world = SimulatedDesktop::create(Runtime::manual(loop));
    std::shared_ptr<PlatformBundle> platform = simulatedPlatform(world);
    SimulatedAppCatalog catalog{world};
    mac::AppsAndLinks apps{platform};
};

TEST_F(AppsAndLinksTest, LinksAreCheckedStrictlyAndOpenedExactlyAsChecked) {
    struct Case {
        std::string link;
        ErrorText expected;
    };
    // A well-formed link with a blocked scheme is not allowed, also when written in capitals;
    // broken text is not a link; gopher passes both checks but finds no app. The UTF-8 letter in
    // the wiki path is accepted, but a cut-off UTF-8 sequence, a no-break space (bytes C2 A0) and
    // a non-ASCII letter in the scheme are refused.
    const std::vector<Case> cases{
        {"https://example.com/a?b=c#d", std::nullopt},
        {"HTTPS://Example.com", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"https://de.wikipedia.org/wiki/K\xC3\xA4se", std::nullopt},
        {"https://[::1]:8080/x", std::nullopt},
        {"FILE:///etc", "links: not allowed"},
        {"file:///etc/passwd", "links: not allowed"},
        {"ssh://h", "links: not allowed"},
        {"Ssh://h", "links: not allowed"},
        {"smb://server/share", "links: not allowed"},
        {"afp://h", "links: not allowed"},
        {"nfs://h/x", "links: not allowed"},
        {"ftp://h/x", "links: not allowed"},
        {"vnc://h", "links: not allowed"},
        {"javascript:alert(document.cookie)", "links: not allowed"},
        {"JavaScript:void(0)", "links: not allowed"},
        {"data:text/html;base64,PHNjcmlwdD4=", "links: not allowed"},
        {"DATA:,hello", "links: not allowed"},
        {"word", "links: not a link"},
        {"", "links: not a link"},
        {":nothing", "links: not a link"},
        {"1http://h", "links: not a link"},
        {"ht tp://h", "links: not a link"},
        {" https://h", "links: not a link"},
        {"https://h ", "links: not a link"},
        {"https://h/\nfile:///etc", "links: not a link"},
        {"https://h/\x01", "links: not a link"},
        {"https://h/%zz", "links: not a link"},
        {"https://h/<script>", "links: not a link"},
        {"https://[::1/x", "links: not a link"},
        {"https://h:80a/", "links: not a link"},
        {"https://h/\xC3", "links: not a link"},
        {"https://h/\xC2\xA0x", "links: not a link"},
        {"sp\xC3\xA4m://h", "links: not a link"},
        {"gopher://h", "links: no app opens it"},
    };
    std::vector<std::string> opened;
    for (const auto& c : cases) {
        EXPECT_EQ(apps.openLink(c.link), c.expected) << c.link;
        if (!c.expected) opened.push_back(c.link);
    }
    EXPECT_EQ(catalog.openedURLs(), opened) << "the workspace gets exactly the checked text, nothing else";
}

TEST_F(AppsAndLinksTest, TheBlockedSchemesReachFilesOrOtherMachinesOrCarryTheirOwnContent) {
    EXPECT_THAT(mac::AppsAndLinks::blockedSchemes(),
                ElementsAre("afp", "data", "file", "ftp", "javascript", "nfs", "smb", "ssh", "vnc"));
}

TEST_F(AppsAndLinksTest, TheScanFollowsTheFolderRules) {
    // Applications is searched one folder deep: Games/Chess.app is found, Games/Deep/Hidden.app is
    // not.
    catalog.installBundle("Applications/Safari.app", "com.apple.Safari");
    catalog.installBundle("Applications/Utilities/Terminal.app", "com.apple.Terminal");
    catalog.installBundle("Applications/Games/Chess.app", "com.apple.Chess");
    catalog.installBundle("Applications/Games/Deep/Hidden.app", "com.example.deep");
    // A leading dot hides an app that lies directly in Applications.
    catalog.installBundle("Applications/.Secret.app", "com.example.secret");
    catalog.installBundle("Applications/Games/.Dotted.app", "com.example.dotted");
    // The extension is compared with its case, so .APP does not count as an app.
    catalog.installBundle("Applications/Lower.APP", "com.example.upper");
    catalog.installBundle("System/Applications/Notes.app", "com.apple.Notes");
    // Under System/Applications the sub-folders are not searched, except Utilities: Inner is
    // missing from the result, Console is there.
    catalog.installBundle("System/Applications/Extra/Inner.app", "com.example.inner");
    catalog.installBundle("System/Applications/Utilities/Console.app", "com.apple.Console");
    // Bundles without an id are left out, whether the id is empty or, as with the bare Unknown.app
    // folder, there is no bundle information to read.
    catalog.installBundle("Applications/NoID.app", "");
    fs::create_directories(tree.root / "Applications/Unknown.app");
    std::ofstream(tree.root / "Applications/readme.txt") << "a plain file is no folder";

    // Sub-folder entries are not filtered for a leading dot; the display name keeps it.
    EXPECT_THAT(names(), ElementsAre(".Dotted com.example.dotted", "Chess com.apple.Chess", "Console com.apple.Console",
                                     "Notes com.apple.Notes", "Safari com.apple.Safari", "Terminal com.apple.Terminal"));

    // Utilities comes once, as a root of its own.
    const auto paths = apps.candidatePaths();
    // Counted on the raw paths, because the app list keeps one entry per id and would hide a
    // second visit to the folder.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), tree.root / "Applications/Utilities/Terminal.app"), 1);
}

TEST_F(AppsAndLinksTest, TheFirstPathOfAnIdWinsAndEqualNamesStayTogether) {
    // The shared folder comes before the one in the home folder, so Editor wins and Editor Copy is
    // dropped although its name differs: the id alone decides. The Twin bundles are the opposite
    // case, one name with two ids, and both stay.
    catalog.installBundle("Applications/Editor.app", "com.example.editor", "Editor");
    catalog.installBundle(catalog.home() / "Applications/Editor Copy.app", "com.example.editor", "Editor Copy");
    catalog.installBundle(catalog.home() / "Applications/Mine.app", "com.example.mine");
    catalog.installBundle("Applications/Twin.app", "com.example.twin.one", "Twin");
    catalog.installBundle(catalog.home() / "Applications/Twin.app", "com.example.twin.two", "Twin");

    EXPECT_THAT(names(), ElementsAre("Editor com.example.editor", "Mine com.example.mine", "Twin com.example.twin.one",
                                     "Twin com.example.twin.two"));
}

TEST_F(AppsAndLinksTest, NamesSortLikeTheFileManagerSortsThem) {
    // Letters compare before case and accents, and digits compare as numbers. So App 2 precedes
    // App 10, and the name starting with an A umlaut comes first because its third letter f sorts
    // before the p of App; a plain byte comparison would put it after Zebra.
    std::vector<MacApp> list{{"App 10", "a"}, {"app 2", "b"}, {"App 1", "c"}, {"Zebra", "d"}, {"\xC3\x84pfel", "e"},
                             {"apple", "f"}, {"App 2", "g"}};
    mac::AppsAndLinks::sortByName(list);
    std::vector<std::string> sorted;
    for (const auto& app : list) sorted.push_back(app.name);
    EXPECT_THAT(sorted, ElementsAre("\xC3\x84pfel", "App 1", "app 2", "App 2", "App 10", "apple", "Zebra"));
}

TEST_F(AppsAndLinksTest, AnEmptyOrMissingTreeListsNothing) {
    EXPECT_THAT(apps.installedApps(), IsEmpty());
    catalog.setRoot(tree.root / "gone");
    EXPECT_THAT(apps.installedApps(), IsEmpty());
}

TEST_F(AppsAndLinksTest, OpeningAnAppLaunchesItOrBringsItForward) {
    catalog.installBundle("Applications/Notes.app", "com.apple.Notes", "Notes");
    SimulatedApps running(world);

    EXPECT_EQ(openApp("com.apple.Notes"), std::nullopt);
    loop->advanceBy(seconds(1));
    auto notes = running.applications("com.apple.Notes");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes.front().active);

    // Another app is started between the two openings so that the second has something to change:
    // Notes must end up active and the other app not.
    const auto other = running.launch({"com.example.other", "Other", ActivationPolicy::regular, false, true});
    loop->advanceBy(seconds(1));
    EXPECT_EQ(openApp("com.apple.Notes"), std::nullopt);
    loop->advanceBy(seconds(1));
    notes = running.applications("com.apple.Notes");
    ASSERT_EQ(notes.size(), 1u) << "a running app is brought forward, not started again";
    EXPECT_TRUE(notes.front().active);
    EXPECT_FALSE(running.application(other)->active);
}

TEST_F(AppsAndLinksTest, OpeningFailuresNameTheApp) {
    catalog.installBundle("Applications/Notes.app", "com.apple.Notes");
    EXPECT_EQ(openApp("com.example.missing"), "apps: com.example.missing is not installed");
    EXPECT_EQ(openApp("../Applications/Notes.app"), "apps: ../Applications/Notes.app is not installed");
    // The failure is registered by path, so the id is looked up first; that has a value because
    // Notes is installed above.
    catalog.failOpen(*platform->appCatalog->applicationPath("com.apple.Notes"), "The application is damaged.");
    EXPECT_EQ(openApp("com.apple.Notes"), "apps: The application is damaged.");
}

TEST_F(AppsAndLinksTest, WithoutACatalogNothingClaimsSuccess) {
    auto bare = std::make_shared<PlatformBundle>(*platform);
    bare->appCatalog = nullptr;
    mac::AppsAndLinks none(bare);
    EXPECT_EQ(none.openLink("https://example.com"), "links: not available");
    // The scheme is judged before the catalog is needed, so a blocked link gets the same answer
    // without one.
    EXPECT_EQ(none.openLink("ssh://h"), "links: not allowed");
    EXPECT_THAT(none.installedApps(), IsEmpty());
    std::optional<ErrorText> result;
    none.openApp("com.apple.Notes", [&](ErrorText error) { result = error; });
    loop->runUntilIdle();
    EXPECT_EQ(result, ErrorText("apps: not available"));
    EXPECT_EQ(mac::appIconPNG(*bare, "com.apple.Notes", 96), std::nullopt);
}

TEST_F(AppsAndLinksTest, IconsAreSquarePngsOfTheAskedSize) {
    RgbaImage own;
    own.width = 200;
    own.height = 100;
    own.pixels.assign(200 * 100 * 4, 0);
    for (std::size_t i = 0; i < own.pixels.size(); i += 4) {
        own.pixels[i] = 255;
        own.pixels[i + 3] = 255;
    }
    catalog.installBundle("Applications/Red.app", "com.example.red", "Red", own);
    catalog.installBundle("Applications/Plain.app", "com.example.plain");

    struct Case {
        std::string id;
        int size;
        bool drawn;
    };
    // An installed app without an icon of its own still gets a picture, the generic one, while an
    // unknown id or a size of 0 gives none.
    for (const Case& c : std::vector<Case>{{"com.example.red", 96, true},
                                           {"com.example.plain", 96, true},
                                           {"com.example.plain", 1, true},
                                           {"com.example.red", 0, false},
                                           {"com.example.missing", 96, false},
                                           {"", 96, false}}) {
        const auto png = mac::appIconPNG(*platform, c.id, c.size);
        ASSERT_EQ(png.has_value(), c.drawn) << c.id << " " << c.size;
        if (!png) continue;
        const auto decoded = decodePNG(std::string(png->begin(), png->end()));
        ASSERT_TRUE(decoded) << c.id;
        EXPECT_EQ(decoded->width, c.size);
        EXPECT_EQ(decoded->height, c.size);
    }

    // The wide red icon keeps its proportions: red across the middle, clear above and below.
    const auto png = mac::appIconPNG(*platform, "com.example.red", 96);
    const auto red = decodePNG(std::string(png->begin(), png->end()));
    // The 96 is the row width of this image, so the lambda fits no other width. Pixel (48, 5)
    // starts at byte (5 * 96 + 48) * 4 = 2112.
    auto pixel = [&](int x, int y) { return &red->pixels[(static_cast<std::size_t>(y) * 96 + x) * 4]; };
    // Scaled to fit, 200 by 100 becomes 96 by 48, which centred covers rows 24 to 71. Row 48 lies
    // inside, rows 5 and 90 outside, and column 1 shows that the picture reaches the left edge.
    EXPECT_EQ(pixel(48, 48)[0], 255);
    EXPECT_EQ(pixel(48, 48)[1], 0);
    EXPECT_EQ(pixel(48, 48)[3], 255);
    EXPECT_EQ(pixel(1, 48)[3], 255);
    EXPECT_EQ(pixel(48, 5)[3], 0);
    EXPECT_EQ(pixel(48, 90)[3], 0);

    // The generic icon has transparent corners.
    const auto generic = mac::appIconPNG(*platform, "com.example.plain", 96);
    const auto plain = decodePNG(std::string(generic->begin(), generic->end()));
    EXPECT_EQ(plain->pixels[3], 0);
    EXPECT_EQ(plain->pixels[(48 * 96 + 48) * 4 + 3], 255);
}

TEST(RgbaImageTest, PngRoundTripsAndRefusesGarbage) {
    RgbaImage image;
    image.width = 3;
    image.height = 2;
    // Twenty-four different values for 3 * 2 pixels of four bytes reveal swapped channels or rows,
    // and the low alpha values reveal colours that were multiplied by alpha on the way.
    image.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const auto png = encodePNG(image);
    ASSERT_TRUE(png);
    const auto back = decodePNG(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, image.pixels);
    EXPECT_EQ(decodePNG(*png, 2), std::nullopt) << "wider than allowed";
    EXPECT_EQ(decodePNG("not a png"), std::nullopt);
    EXPECT_EQ(decodePNG(png->substr(0, png->size() / 2)), std::nullopt);
    EXPECT_EQ(encodePNG(RgbaImage{}), std::nullopt);
}

}  // namespace
}  // namespace brevanto
