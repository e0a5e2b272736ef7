// The real Linux form of apps, icons and links: desktop entries under a temporary
// XDG_DATA_HOME and XDG_DATA_DIRS, reached through the model's requests as a phone sends them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "platform/RgbaImage.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/XdgAppCatalog.h"

namespace brevanto::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every pixel is four bytes, the colour then alpha 255, so an edge of 48 gives 48 * 48 * 4 = 9216
// bytes. One even colour lets the icon tests tell by a single pixel which source picture was used,
// whatever scaling did to the edges.
RgbaImage solid(int edge, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    RgbaImage image;
    image.width = image.height = edge;
    for (int i = 0; i < edge * edge; ++i) image.pixels.insert(image.pixels.end(), {red, green, blue, 255});
    return image;
}

// Missing parent folders are made first and an existing file is cut to nothing, so the same call
// creates or rewrites. The stream is a temporary that closes at the end of its statement; the text
// is therefore on disk before the next step scans or runs the file.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Polls every 10 ms for up to ten seconds on the steady clock, which a change of the system time
// can't shorten or stretch. The condition may do work of its own, as in send(), where each poll
// also drives the main loop. A timeout returns false and leaves it to the caller to fail the test.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// No expected vector means the line can't be run: an open quote, an unknown code, a lone % at the
// end, or no program left, as with "%U" alone.
TEST(DesktopEntryTest, ExecBecomesAnArgumentVector) {
    struct Case {
        std::string exec;
        std::optional<std::vector<std::string>> expected;
    };
    using V = std::vector<std::string>;
    // A field code that is a whole word disappears with its word, but inside a word just the code
    // goes, so --name=%c leaves --name=. A quoted "" stays as an empty argument. No shell reads
    // the line: in "app; rm -rf ~" the semicolon stays part of the first word and ~ is not
    // expanded.
    const std::vector<Case> cases{
        {"gedit %U", V{"gedit"}},
        {"/usr/bin/app --new-window %u", V{"/usr/bin/app", "--new-window"}},
        {"app %f %F %i %c %k %d %D %n %N %v %m", V{"app"}},
        {"app --name=%c", V{"app", "--name="}},
        {"app 100%%", V{"app", "100%"}},
        {"\"/opt/My App/run\" \"two words\" \"\"", V{"/opt/My App/run", "two words", ""}},
        {"sh -c \"echo \\\"hi\\\" \\$HOME \\`x\\` \\\\\"", V{"sh", "-c", "echo \"hi\" $HOME `x` \\"}},
        {"app  --twice\t--tab", V{"app", "--twice", "--tab"}},
        {"app; rm -rf ~", V{"app;", "rm", "-rf", "~"}},
        {"app \"unclosed", std::nullopt},
        {"app %x", std::nullopt},
        {"app %", std::nullopt},
        {"%U", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopEntry::splitExec(c.exec), c.expected) << c.exec;
}

// The first [Desktop Entry] group is the one that counts: keys of other groups are ignored, and a
// second group of the same name does not add to it, so Icon=late is absent. Within the group the
// first Name wins over the later one, and the spaces around = and the carriage return are dropped.
TEST(DesktopEntryTest, OnlyTheMainGroupCountsAndValuesAreUnescaped) {
    const auto entry = DesktopEntry::parse(
        "# comment\n[Other]\nName=Wrong\n[Desktop Entry]\r\nName = Editor\r\nName[de]=Bearbeiter\n"
        "Comment=a\\sb\\nc\\\\d\\;e\nName=Second\n[Desktop Action New]\nExec=evil\n[Desktop Entry]\nIcon=late\n");
    EXPECT_EQ(entry.value("Name"), std::optional<std::string>("Editor"));
    EXPECT_EQ(entry.value("Comment"), std::optional<std::string>("a b\nc\\d\\;e"));
    EXPECT_EQ(entry.value("Exec"), std::nullopt);
    EXPECT_EQ(entry.value("Icon"), std::nullopt);

    struct Case {
        const char* lang;
        const char* name;
    };
    // The entry was parsed once, above, so the language has to be looked up when localized() is
    // called. de_DE.UTF-8 has no key of its own and falls back to Name[de]; fr_FR has neither and
    // gets the plain Name.
    for (const Case& c : std::vector<Case>{{"de_DE.UTF-8", "Bearbeiter"}, {"de", "Bearbeiter"}, {"fr_FR", "Editor"},
                                           {"C", "Editor"}, {"", "Editor"}}) {
        ::setenv("LC_ALL", c.lang, 1);
        EXPECT_EQ(entry.localized("Name"), std::optional<std::string>(c.name)) << c.lang;
    }
    ::unsetenv("LC_ALL");
}

// Gives each test its own folder tree with three data folders, in order of precedence: user,
// local, system. Tests write files with entry() and icon(), then ask through send(), so the whole
// path from model to catalog to disk is exercised. The manual loop moves only when the fixture
// runs it.
class XdgAppsTest : public ::testing::Test {
protected:
    XdgAppsTest() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, not a
        // constant string.
        std::string pattern = (fs::temp_directory_path() / "brevanto-xdg-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        home = dir / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "user").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", ((dir / "local").string() + ":" + (dir / "system").string()).c_str(), 1);
        ::setenv("LC_ALL", "C", 1);

        // A stand-in for xdg-open that writes down its arguments, one a line, after their count.
        opener = dir / "xdg-open";
        // The count is written with > and the arguments with >>, so each run starts the file
        // afresh and it describes the last call alone. If the file is absent, the opener did not
        // run.
        write(opener, "#!/bin/sh\necho $# > '" + (dir / "opened").string() + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                          (dir / "opened").string() + "'; done\n");
        ::chmod(opener.c_str(), 0755);

        // The catalog goes into the bundle before the controllers are wired from it, so that they
        // work with this catalog and its test options. It shares the bundle's loop and launcher.
        auto bundle = basicPlatform(Runtime::manual(fakes.loop));
        XdgAppCatalog::Options options;
        options.opener = opener.string();
        // Reads the member at the time of the call, so a test can set the theme after the fixture
        // is built.
        options.desktopIconTheme = [this] { return desktopIconTheme; };
        catalog = std::make_shared<XdgAppCatalog>(bundle->runtime.mainLoop, bundle->launcher, options);
        bundle->appCatalog = catalog;
        platform = bundle;
        const ControllerFactory wired = wireControllers(platform);
        environment.platform = platform;
        // These two controllers are the real ones under test; the rest of the environment stays as
        // the fakes set it up.
        environment.controllers.macButtons = wired.macButtons;
        environment.controllers.macExtras = wired.macExtras;
    }
    // The order matters: the fixture lets go of the model first, then work still queued on the
    // loop runs while the catalog, platform and fakes exist, and the files go last. The error code
    // overload keeps a failed removal from throwing out of the destructor.
    ~XdgAppsTest() override {
        if (model) model.reset();
        fakes.loop->runUntilIdle();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The group header is added here, so a body starts with its first key. The file may name a
    // sub-folder, as in vendor/tool.desktop, and a second call for the same file rewrites it.
    void entry(const std::string& where, const std::string& file, const std::string& body) {
        write(dir / where / "applications" / file, "[Desktop Entry]\n" + body);
    }
    // Edge 48 and name painted under system and hicolor give
    // system/icons/hicolor/48x48/apps/painted.png. The edge sets just the folder name; the
    // picture's real size is the caller's, and the tests keep both the same.
    void icon(const std::string& where, const std::string& theme, int edge, const std::string& name,
              const RgbaImage& image) {
        const std::string size = std::to_string(edge) + "x" + std::to_string(edge);
        write(dir / where / "icons" / theme / size / "apps" / (name + ".png"), *encodePNG(image));
    }

    // The model is started on the first request, so files a test writes before that are in place
    // when it starts. Replies arrive through the loop, which each poll runs until idle. After a
    // timeout the test is marked failed and a "no reply" failure is returned, so the caller still
    // has a message to look at.
    Message send(const Message& request) {
        if (!model) {
            model = std::make_shared<HelperModel>(environment);
            model->start();
        }
        std::vector<Message> replies;
        model->handle(request, ClientID{1}, [&](Message reply) { replies.push_back(std::move(reply)); });
        EXPECT_TRUE(eventually([&] {
            fakes.loop->runUntilIdle();
            return !replies.empty();
        })) << request.name();
        return replies.empty() ? Message(msg::failure{"no reply"}) : replies.front();
    }
    // Gives one "name id" string per app in the order of the reply, so tests check sorting as well
    // as content.
    std::vector<std::string> listed() {
        const Message reply = send(msg::appsGet{});
        std::vector<std::string> names;
        if (const auto* apps = reply.get<msg::apps>()) {
            for (const auto& app : apps->value) names.push_back(app.name + " " + app.bundleID);
        }
        return names;
    }
    // Folds a reply into one comparable text: the failure's own words, "done", or the message's
    // name for any other kind, which then shows up in the test output.
    static std::string failureOf(const Message& reply) {
        if (const auto* failure = reply.get<msg::failure>()) return failure->value;
        return std::string(reply.get<msg::done>() ? "done" : reply.name());
    }

    fs::path dir;
    fs::path home;
    fs::path opener;
    std::optional<std::string> desktopIconTheme;  // what the desktop setting says
    // Must be declared before environment, whose initialiser calls it; members are built in the
    // order of declaration.
    Fakes fakes;
    HelperEnvironment environment = fakes.environment();
    PlatformPtr platform;
    std::shared_ptr<XdgAppCatalog> catalog;
    std::shared_ptr<HelperModel> model;
};

TEST_F(XdgAppsTest, ShownEntriesAreListedByNameAndTheFirstFileOfAnIdCounts) {
    entry("system", "org.example.Editor.desktop", "Type=Application\nName=Editor\nExec=true\n");
    entry("system", "app 10.desktop", "Type=Application\nName=App 10\nExec=true\n");
    entry("system", "app 2.desktop", "Type=Application\nName=App 2\nExec=true\n");
    // The id is the path below applications with / turned into -, so this one becomes
    // vendor-tool.desktop.
    entry("system", "vendor/tool.desktop", "Type=Application\nName=Vendor Tool\nExec=true\n");
    entry("system", "nodisplay.desktop", "Type=Application\nName=Helper\nNoDisplay=true\nExec=true\n");
    entry("system", "link.desktop", "Type=Link\nName=A Link\nURL=https://example.com\n");
    entry("system", "tryexec.desktop", "Type=Application\nName=Absent\nTryExec=no-such-program-here\nExec=true\n");
    entry("system", "noexec.desktop", "Type=Application\nName=Nothing To Run\n");
    entry("system", "deleted.desktop", "Type=Application\nName=Deleted\nExec=true\n");
    entry("local", "org.example.Editor.desktop", "Type=Application\nName=Local Editor\nExec=true\n");
    // The hidden entry still claims its id for the user folder, so the system entry of the same id
    // is not shown in its place.
    entry("user", "deleted.desktop", "Type=Application\nName=Deleted\nHidden=true\nExec=true\n");
    write(dir / "system/applications/notes.txt", "not an entry");

    // Numbers inside names compare by value: App 2 comes before App 10, where comparing character
    // by character would put App 10 first. Editor appears once, with the local name, because local
    // precedes system.
    EXPECT_THAT(listed(), ElementsAre("App 2 app 2.desktop", "App 10 app 10.desktop",
                                      "Local Editor org.example.Editor.desktop", "Vendor Tool vendor-tool.desktop"));
}

TEST_F(XdgAppsTest, TheListIsKeptUntilTheFoldersChange) {
    entry("system", "alpha.desktop", "Type=Application\nName=Alpha\nName[de]=Alfa\nExec=true\n");
    EXPECT_THAT(listed(), ElementsAre("Alpha alpha.desktop"));
    EXPECT_EQ(catalog->scans(), 1u);
    // Nothing changed: answered without reading the folders; the name still follows the locale.
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_THAT(listed(), ElementsAre("Alfa alpha.desktop"));
    ::setenv("LC_ALL", "C", 1);
    EXPECT_EQ(catalog->scans(), 1u);

    // Steps run in order on the same folders and each expects the result of all those before it,
    // so moving or removing one changes what later ones must list.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> expected;
    };
    // The hiding step works across different layouts: the flat file local/vendor-gamma.desktop has
    // the same id as system/vendor/gamma.desktop, and local comes first.
    const std::vector<Step> steps{
        {"a data folder that did not exist gets an entry",
         [&] { entry("user", "beta.desktop", "Type=Application\nName=Beta\nExec=true\n"); },
         {"Alpha alpha.desktop", "Beta beta.desktop"}},
        {"a new sub-folder with an entry",
         [&] { entry("system", "vendor/gamma.desktop", "Type=Application\nName=Gamma\nExec=true\n"); },
         {"Alpha alpha.desktop", "Beta beta.desktop", "Gamma vendor-gamma.desktop"}},
        {"an entry in an existing sub-folder",
         [&] { entry("system", "vendor/delta.desktop", "Type=Application\nName=Delta\nExec=true\n"); },
         {"Alpha alpha.desktop", "Beta beta.desktop", "Delta vendor-delta.desktop", "Gamma vendor-gamma.desktop"}},
        {"an entry rewritten as not shown",
         [&] { entry("system", "alpha.desktop", "Type=Application\nName=Alpha\nNoDisplay=true\nExec=true\n"); },
         {"Beta beta.desktop", "Delta vendor-delta.desktop", "Gamma vendor-gamma.desktop"}},
        {"an entry removed", [&] { fs::remove(dir / "user/applications/beta.desktop"); },
         {"Delta vendor-delta.desktop", "Gamma vendor-gamma.desktop"}},
        {"an earlier folder hides an id",
         [&] { entry("local", "vendor-gamma.desktop", "Type=Application\nName=Gamma\nHidden=true\n"); },
         {"Delta vendor-delta.desktop"}},
        {"a folder moved away", [&] { fs::rename(dir / "system/applications", dir / "system/old"); }, {}},
        {"and back", [&] { fs::rename(dir / "system/old", dir / "system/applications"); },
         {"Delta vendor-delta.desktop"}},
    };
    std::size_t scans = catalog->scans();
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(listed(), step.expected) << step.what;
        // Each change must cost exactly one scan; the second listing right after must leave the
        // count where it is.
        EXPECT_EQ(catalog->scans(), ++scans) << step.what;
        EXPECT_EQ(listed(), step.expected) << step.what;
        EXPECT_EQ(catalog->scans(), scans) << step.what << ": scanned again without a change";
    }
}

// Compares the catalog's own list with the one the base class works out, over awkward entries:
// shadowed, hidden, nested, dotted, unnamed, or with a program that is absent. The test fixes no
// particular outcome for these, just that both ways agree on path, id, name and order.
TEST_F(XdgAppsTest, TheKeptListIsWhatAskingForEachPathGives) {
    const std::string app = "Type=Application\nExec=true\nName=";
    entry("user", "shared.desktop", app + "User Shared\n");
    entry("user", "Utilities/tool.desktop", app + "User Utility\n");
    entry("user", "hidden.desktop", app + "Hidden\nHidden=true\n");
    entry("local", "Utilities-tool.desktop", app + "Shadowed By A Utility\n");
    entry("local", "hidden.desktop", app + "Hidden By The User\n");
    entry("local", "shared.desktop", app + "Shadowed\n");
    // This file and a/b.desktop below both lead to the id a-b.desktop within one data folder, so
    // both ways must settle the clash alike.
    entry("local", "a-b.desktop", app + "Flat\n");
    entry("local", "a/b.desktop", app + "Nested\n");
    entry("local", ".dot.desktop", app + "Dot\n");
    entry("local", "plain.app.desktop", app + "Plain.app\n");
    entry("local", "unnamed.desktop", "Type=Application\nExec=true\n");
    entry("system", "Utilities/skipped.desktop", app + "Utility Itself\n");
    entry("system", "tryexec.desktop", app + "Runs\nTryExec=" + opener.string() + "\n");
    entry("system", "missing.desktop", app + "Missing\nTryExec=no-such-program-here\n");
    // A folder whose name ends like an entry's file.
    fs::create_directories(dir / "system/applications/folder.desktop");

    auto described = [](const std::vector<AppCatalog::InstalledApp>& apps) {
        std::vector<std::string> lines;
        for (const auto& app : apps) lines.push_back(app.path.string() + " " + app.id + " " + app.name);
        return lines;
    };
    // The qualified name calls the base class version directly, past the override.
    const auto generic = described(catalog->AppCatalog::installedApps());
    // Without this, two empty lists would count as equal and the test would prove nothing.
    EXPECT_FALSE(generic.empty());
    EXPECT_EQ(described(catalog->installedApps()), generic);
    EXPECT_EQ(described(catalog->installedApps()), generic);
    EXPECT_EQ(catalog->scans(), 1u);
}

TEST_F(XdgAppsTest, OpeningAnAppRunsItsExec) {
    // The space in the name checks that the quotes in Exec hold the path together as one argument.
    const fs::path marker = dir / "marker file";
    entry("system", "org.example.Marker.desktop",
          "Type=Application\nName=Marker\nExec=/usr/bin/touch \"" + marker.string() + "\" %U\n");
    entry("system", "broken.desktop", "Type=Application\nName=Broken\nExec=" + (dir / "missing-program").string() + "\n");
    entry("system", "unquoted.desktop", "Type=Application\nName=Unquoted\nExec=run \"open\n");

    EXPECT_EQ(failureOf(send(msg::appOpen{"org.example.Marker.desktop"})), "done");
    // The "done" reply may come before the started program has made its file, hence the wait.
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); })) << "the entry's Exec did not run";

    // An entry whose program can't be started is a failure to the phone, naming the file without
    // its folder and giving the system's reason.
    EXPECT_EQ(failureOf(send(msg::appOpen{"broken.desktop"})), "apps: missing-program: No such file or directory");
    EXPECT_THAT(failureOf(send(msg::appOpen{"unquoted.desktop"})), HasSubstr("apps: "));
}

TEST_F(XdgAppsTest, AnIdIsOnlyEverComparedNeverFollowed) {
    const fs::path marker = dir / "outside-marker";
    write(dir / "outside/evil.desktop", "[Desktop Entry]\nType=Application\nName=Evil\nExec=/usr/bin/touch " +
                                            marker.string() + "\n");
    entry("system", "ok.desktop", "Type=Application\nName=Ok\nExec=true\n");

    // From system/applications the first id leads to a file that exists, as does the absolute
    // path, so the refusal can't come from a missing file. The last two check that the match is
    // exact: no suffix is added and case counts.
    for (const std::string& id : std::vector<std::string>{"../../outside/evil.desktop", "../applications/ok.desktop", "/etc/passwd",
                                 (dir / "outside/evil.desktop").string(), "ok", "OK.desktop"}) {
        EXPECT_EQ(failureOf(send(msg::appOpen{id})), "apps: " + id + " is not installed") << id;
        // Asking for the icon of an unknown id is answered with an icon message without a picture,
        // not with a failure.
        const Message reply = send(msg::iconGet{id});
        ASSERT_TRUE(reply.get<msg::icon>());
        EXPECT_FALSE(reply.get<msg::icon>()->png) << id;
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(XdgAppsTest, IconsComeFromTheThemeScaledTo96) {
    entry("system", "painted.desktop", "Type=Application\nName=Painted\nExec=true\nIcon=painted\n");
    icon("system", "hicolor", 48, "painted", solid(48, 255, 0, 0));
    icon("system", "hicolor", 128, "painted", solid(128, 0, 255, 0));
    icon("system", "hicolor", 256, "painted", solid(256, 0, 0, 255));
    entry("system", "small.desktop", "Type=Application\nName=Small\nExec=true\nIcon=small\n");
    icon("system", "hicolor", 32, "small", solid(32, 255, 0, 0));
    // Both sizes are below 96, and the larger one is in hicolor; blue in the result shows that
    // theme order decides before size does.
    icon("system", "Adwaita", 16, "small", solid(16, 0, 0, 255));
    entry("system", "absolute.desktop",
          "Type=Application\nName=Absolute\nExec=true\nIcon=" + (dir / "pictures/abs.png").string() + "\n");
    write(dir / "pictures/abs.png", *encodePNG(solid(10, 255, 255, 0)));
    // The name carries its extension and the file lies in pixmaps, outside the icon themes.
    entry("system", "pixmap.desktop", "Type=Application\nName=Pixmap\nExec=true\nIcon=pix.png\n");
    write(dir / "system/pixmaps/pix.png", *encodePNG(solid(64, 0, 255, 255)));
    // Drawings: only an SVG, an SVG beside a PNG too small, an SVG that is none, one given by
    // its path, and one in the theme the desktop is set to.
    const auto svg = [](const std::string& fill, int width = 16, int height = 16) {
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
               std::to_string(height) + "\"><rect width=\"" + std::to_string(width) + "\" height=\"" +
               std::to_string(height) + "\" fill=\"" + fill + "\"/></svg>";
    };
    entry("system", "vector.desktop", "Type=Application\nName=Vector\nExec=true\nIcon=vector\n");
    write(dir / "system/icons/hicolor/scalable/apps/vector.svg", svg("#ff00ff"));
    entry("system", "wide.desktop", "Type=Application\nName=Wide\nExec=true\nIcon=wide\n");
    icon("system", "hicolor", 32, "wide", solid(32, 255, 0, 0));
    write(dir / "system/icons/hicolor/scalable/apps/wide.svg", svg("#0000ff", 48, 24));
    entry("system", "broken.desktop", "Type=Application\nName=Broken\nExec=true\nIcon=broken\n");
    write(dir / "system/icons/hicolor/scalable/apps/broken.svg", "<svg><rect");
    entry("system", "drawn.desktop",
          "Type=Application\nName=Drawn\nExec=true\nIcon=" + (dir / "pictures/drawn.svg").string() + "\n");
    write(dir / "pictures/drawn.svg", svg("#808000"));
    entry("system", "themed.desktop", "Type=Application\nName=Themed\nExec=true\nIcon=themed\n");
    icon("system", "hicolor", 128, "themed", solid(128, 255, 0, 0));
    // The PNG in hicolor is already large enough, so the drawing can win only because its theme is
    // asked first.
    write(dir / "system/icons/Papirus/scalable/apps/themed.svg", svg("#00ff00"));
    desktopIconTheme = "Papirus";
    entry("system", "plain.desktop", "Type=Application\nName=Plain\nExec=true\n");
    // The picture abs.png exists, but an icon name that climbs out with ../ must give no icon.
    entry("system", "sneaky.desktop", "Type=Application\nName=Sneaky\nExec=true\nIcon=../../../pictures/abs\n");

    struct Case {
        std::string id;
        std::optional<std::array<int, 3>> colour;  // none: no icon
    };
    const std::vector<Case> cases{
        {"painted.desktop", std::array<int, 3>{0, 255, 0}},  // the smallest size of at least 96
        {"small.desktop", std::array<int, 3>{0, 0, 255}},    // the first theme that has it, however small
        {"absolute.desktop", std::array<int, 3>{255, 255, 0}},
        {"pixmap.desktop", std::array<int, 3>{0, 255, 255}},
        {"vector.desktop", std::array<int, 3>{255, 0, 255}},
        {"wide.desktop", std::array<int, 3>{0, 0, 255}},  // a drawing beats a picture too small
        {"broken.desktop", std::nullopt},
        {"drawn.desktop", std::array<int, 3>{128, 128, 0}},
        {"themed.desktop", std::array<int, 3>{0, 255, 0}},  // the desktop's theme before hicolor
        {"plain.desktop", std::nullopt},
        {"sneaky.desktop", std::nullopt},
        {"missing.desktop", std::nullopt},
    };
    for (const auto& c : cases) {
        const Message reply = send(msg::iconGet{c.id});
        const auto* answer = reply.get<msg::icon>();
        ASSERT_TRUE(answer) << c.id;
        EXPECT_EQ(answer->bundleID, c.id);
        // Also guards the lines below: past this point and the colour check, the picture is there
        // to be read.
        ASSERT_EQ(answer->png.has_value(), c.colour.has_value()) << c.id;
        if (!c.colour) continue;
        const auto image = decodePNG(std::string(answer->png->begin(), answer->png->end()));
        ASSERT_TRUE(image) << c.id;
        EXPECT_EQ(image->width, 96);
        EXPECT_EQ(image->height, 96);
        // Row 48, column 48 of a 96 wide picture with four bytes a pixel: (48 * 96 + 48) * 4 =
        // 18624. The centre holds the icon's colour even if a picture that isn't square leaves
        // room at the edges.
        const auto* centre = &image->pixels[(48 * 96 + 48) * 4];
        EXPECT_EQ((std::array<int, 3>{centre[0], centre[1], centre[2]}), *c.colour) << c.id;
        EXPECT_EQ(centre[3], 255);
    }
}

TEST_F(XdgAppsTest, AnIconIsDrawnOnceAndAgainWhenItsAppChanges) {
    entry("system", "kept.desktop", "Type=Application\nName=Kept\nExec=true\nIcon=kept\n");
    icon("system", "hicolor", 128, "kept", solid(128, 255, 0, 0));
    // Real channels run from 0 to 255, so negative values can stand for errors: -1 for no icon in
    // the reply, -2 for one that can't be decoded or isn't 96 wide.
    const auto centre = [&] {
        const Message reply = send(msg::iconGet{"kept.desktop"});
        const auto* answer = reply.get<msg::icon>();
        if (!answer || !answer->png) return std::array<int, 3>{-1, -1, -1};
        const auto image = decodePNG(std::string(answer->png->begin(), answer->png->end()));
        if (!image || image->width != 96) return std::array<int, 3>{-2, -2, -2};
        const auto* pixel = &image->pixels[(48 * 96 + 48) * 4];
        return std::array<int, 3>{pixel[0], pixel[1], pixel[2]};
    };
    EXPECT_EQ(centre(), (std::array<int, 3>{255, 0, 0}));

    // Redrawn in place, the app untouched: the kept icon answers.
    icon("system", "hicolor", 128, "kept", solid(128, 0, 255, 0));
    EXPECT_EQ(centre(), (std::array<int, 3>{255, 0, 0}));

    // The app updated: drawn again.
    const fs::path file = dir / "system/applications/kept.desktop";
    // The time is moved by hand, by ten seconds, so the change shows even where file times are
    // coarse. The text of the entry stays the same, so the time alone must cause the redraw.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
    EXPECT_EQ(centre(), (std::array<int, 3>{0, 255, 0}));

    // Gone: no icon, whatever was kept.
    fs::remove(file);
    EXPECT_EQ(centre(), (std::array<int, 3>{-1, -1, -1}));
}

TEST_F(XdgAppsTest, LinksReachTheOpenerAsOneArgumentExactlyAsSent) {
    const std::string link = "https://example.com/a b?x=$(id)&y=`z`";
    EXPECT_EQ(failureOf(send(msg::linkOpen{link})), "links: not a link");
    // The refusal comes before anything is started: the opener would have left this file.
    EXPECT_FALSE(fs::exists(dir / "opened"));

    // Characters a shell would act on, such as $( ) and ;, are allowed in a link and must arrive
    // unchanged, with %27 not decoded.
    const std::string good = "https://example.com/search?q=$(id);x=%27a%27#frag";
    EXPECT_EQ(failureOf(send(msg::linkOpen{good})), "done");
    // Read without waiting, because "done" is sent once the opener has ended; its exit status
    // decides the reply.
    std::ifstream in(dir / "opened");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_THAT(lines, ElementsAre("1", good));

    // The scheme is refused in capitals too. A word without a scheme gets the other answer, "not a
    // link".
    EXPECT_EQ(failureOf(send(msg::linkOpen{"FILE:///etc"})), "links: not allowed");
    EXPECT_EQ(failureOf(send(msg::linkOpen{"ssh://h"})), "links: not allowed");
    EXPECT_EQ(failureOf(send(msg::linkOpen{"word"})), "links: not a link");
}

TEST_F(XdgAppsTest, AnOpenerThatFailsOrIsMissingOpensNothing) {
    // Rewriting an existing file keeps its mode, so the script stays executable and really runs,
    // ending with status 4. Removing it afterwards tests the other case, where it can't be
    // started, and both give the same answer.
    write(opener, "#!/bin/sh\nexit 4\n");
    EXPECT_EQ(failureOf(send(msg::linkOpen{"https://example.com"})), "links: no app opens it");
    fs::remove(opener);
    EXPECT_EQ(failureOf(send(msg::linkOpen{"https://example.com"})), "links: no app opens it");
}

// Asking for the list succeeds with nothing in it, while running a shortcut is a failure, so a
// phone can show an empty list without an error.
TEST_F(XdgAppsTest, WithoutTheShortcutsToolTheListIsEmptyAndRunsFail) {
    const Message list = send(msg::shortcutsGet{});
    ASSERT_TRUE(list.get<msg::shortcuts>());
    EXPECT_TRUE(list.get<msg::shortcuts>()->value.empty());
    EXPECT_EQ(failureOf(send(msg::shortcutRun{"11111111-2222-3333-4444-555555555555"})), "shortcuts: unknown shortcut");
}

}  // namespace
}  // namespace brevanto::testing
