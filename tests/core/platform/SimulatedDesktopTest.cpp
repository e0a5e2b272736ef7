// The simulated desktop's core: running apps and their notes, Accessibility, key events, the
// settings panes and the launcher, all on one world and one virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/AppCatalog.h"
#include "platform/NotificationCenter.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedKeys.h"
#include "platform/sim/SimulatedLauncher.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedDemo.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedPlayers.h"
#include "platform/sim/SimulatedSettingsPanes.h"
#include "runtime/ManualLoop.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives a desktop that exists only in memory and checks it through the same interfaces the
// program uses. The fixture makes one world on a manual loop; the platform bundle is the view
// under test, while apps and ax are further views of that world used to arrange it. Since they
// share its state, a change through one shows in the others. Delayed effects and notes wait for
// the virtual clock, so a test acts, runs or advances the loop, and then looks.
class SimulatedDesktopTest : public ::testing::Test {
protected:
    // The order of these members matters: the world is built on the loop, and the platform and the
    // views on the world.
    ManualLoopPtr loop = ManualLoop::create();
    SimulatedDesktopPtr world = SimulatedDesktop::create(Runtime::manual(loop));
    std::shared_ptr<PlatformBundle> platform = simulatedPlatform(world);
    SimulatedApps apps{world};
    SimulatedAccessibility ax{world};
    // The clock's reading before a test moves it; journal times are compared with this plus
    // whatever was advanced.
    TimePoint start = loop->now();

    // Every note of these names, as "<name suffix> <pid>", in delivery order.
    std::vector<std::string> notes;
    // Holding a subscription keeps its observer alive, so these stay until a test clears them.
    std::vector<Subscription> subscriptions;
    void watch(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            subscriptions.push_back(platform->apps->observe(name, [this](const WorkspaceNote& note) {
                EXPECT_TRUE(loop->isMainThread());
                // Cuts the common prefix: "NSWorkspaceDidHideApplicationNotification" becomes
                // "DidHideApplicationNotification", which keeps the expected lists short.
                const std::string short_ = note.name.substr(std::string("NSWorkspace").size());
                // Some notes concern no app, such as a change of space; those are recorded without
                // a pid.
                notes.push_back(short_ + (note.app ? " " + std::to_string(note.app->pid) : ""));
            }));
        }
    }
    // Dereferences the lookup unchecked, so the pid must be one that this world has launched.
    bool hidden(std::int32_t pid) const { return platform->apps->application(pid)->hidden; }
};

TEST_F(SimulatedDesktopTest, ALaunchNoteReachesAnObserverOnTheMainLoop) {
    watch({WorkspaceNote::didLaunch});
    const auto pid = apps.launch({"com.example.Editor", "Editor"});
    EXPECT_THAT(notes, IsEmpty()) << "notes arrive as main-loop jobs, never inside the call";
    loop->runUntilIdle();
    EXPECT_THAT(notes, ElementsAre("DidLaunchApplicationNotification " + std::to_string(pid)));

    const auto app = platform->apps->application(pid);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleID, std::optional<std::string>("com.example.Editor"));
    EXPECT_EQ(app->name, std::optional<std::string>("Editor"));
    EXPECT_EQ(app->activationPolicy, ActivationPolicy::regular);

    // A dropped subscription hears nothing more.
    subscriptions.clear();
    // With the subscription gone this launch must leave no trace, so the count stays at the one
    // note from the first app.
    apps.launch({"com.example.Other", "Other"});
    loop->runUntilIdle();
    EXPECT_EQ(notes.size(), 1u);
}

// Hide and unhide return true for an accepted request, not for a finished one. The state is
// therefore read after the clock has moved, and a lost unhide also returns true.
TEST_F(SimulatedDesktopTest, HideAndUnhideTakeEffectLaterAndAStickyAppNeedsASecondUnhide) {
    watch({WorkspaceNote::didHide, WorkspaceNote::didUnhide});
    const auto plain = apps.launch({"com.example.Plain", "Plain"});
    const auto sticky = apps.launch({"com.example.Sticky", "Sticky"});
    apps.setSticky(sticky, true);

    EXPECT_TRUE(platform->apps->hide(plain));
    EXPECT_TRUE(platform->apps->hide(sticky));
    EXPECT_FALSE(hidden(sticky)) << "a hide takes effect later";
    // 100 ms is more than the simulated delay, so requests made before this have taken effect
    // after it.
    loop->advanceBy(100ms);
    EXPECT_TRUE(hidden(plain));
    EXPECT_TRUE(hidden(sticky));

    EXPECT_TRUE(platform->apps->unhide(plain));
    EXPECT_TRUE(platform->apps->unhide(sticky));
    loop->advanceBy(100ms);
    EXPECT_FALSE(hidden(plain));
    EXPECT_TRUE(hidden(sticky)) << "the first unhide of a sticky app is lost";

    EXPECT_TRUE(platform->apps->unhide(sticky));
    loop->advanceBy(100ms);
    EXPECT_FALSE(hidden(sticky));

    // Each hide makes the next first unhide lost again.
    platform->apps->hide(sticky);
    loop->advanceBy(100ms);
    platform->apps->unhide(sticky);
    loop->advanceBy(100ms);
    EXPECT_TRUE(hidden(sticky));

    const auto p = std::to_string(plain), s = std::to_string(sticky);
    // A lost unhide sends no note. The sticky app was asked to unhide three times but has one
    // DidUnhide here, from its second request.
    EXPECT_THAT(notes, ElementsAre("DidHideApplicationNotification " + p, "DidHideApplicationNotification " + s,
                                   "DidUnhideApplicationNotification " + p, "DidUnhideApplicationNotification " + s,
                                   "DidHideApplicationNotification " + s));
}

TEST_F(SimulatedDesktopTest, TheFrontmostAppFollowsActivationHidingAndQuitting) {
    watch({WorkspaceNote::didActivate, WorkspaceNote::didTerminate, WorkspaceNote::activeSpaceDidChange});
    // The last flag brings A to the front at launch, which also accounts for the first activation
    // note in the final list.
    const auto a = apps.launch({"com.example.A", "A", ActivationPolicy::regular, false, true});
    const auto b = apps.launch({"com.example.B", "B"});
    const auto helper = apps.launch({"com.example.Helper", "Helper", ActivationPolicy::accessory});
    EXPECT_EQ(platform->apps->frontmostApplication()->pid, a);

    // Activating a hidden app shows it.
    platform->apps->hide(b);
    loop->advanceBy(100ms);
    EXPECT_TRUE(platform->apps->activate(b));
    EXPECT_EQ(platform->apps->frontmostApplication()->pid, b);
    EXPECT_FALSE(hidden(b));

    // Hiding the front app hands the front to the next visible regular app, never an accessory.
    platform->apps->hide(b);
    loop->advanceBy(100ms);
    EXPECT_EQ(platform->apps->frontmostApplication()->pid, a);

    EXPECT_TRUE(platform->apps->terminate(a));
    loop->advanceBy(100ms);
    // Nobody is left to take the front: A has ended, B is still hidden and the helper is an
    // accessory. The answer is an empty optional, which callers must allow for.
    EXPECT_FALSE(platform->apps->frontmostApplication().has_value());
    // An ended app can still be looked up by pid, marked as terminated, although it is gone from
    // the running list.
    const auto ended = platform->apps->application(a);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->terminated);
    // Requests to an app that has ended are refused at once with false.
    EXPECT_FALSE(platform->apps->terminate(a));
    EXPECT_FALSE(platform->apps->hide(a));
    std::vector<std::int32_t> running;
    for (const auto& app : platform->apps->runningApplications()) running.push_back(app.pid);
    // Hidden and accessory apps count as running, and the list keeps the order of launch.
    EXPECT_THAT(running, ElementsAre(b, helper));

    // A new launch never reuses a pid.
    EXPECT_GT(apps.launch({"com.example.A", "A"}), helper);
    // Two apps have had this bundle id by now; the lookup returns one because the ended one no
    // longer counts.
    EXPECT_EQ(platform->apps->applications("com.example.A").size(), 1u);

    apps.changeSpace();
    loop->runUntilIdle();
    // A came to the front twice but is noted once: taking over when B hides sends no activation
    // note. Code that relies on notes alone would miss that change.
    EXPECT_THAT(notes, ElementsAre("DidActivateApplicationNotification " + std::to_string(a),
                                   "DidActivateApplicationNotification " + std::to_string(b),
                                   "DidTerminateApplicationNotification " + std::to_string(a),
                                   "ActiveSpaceDidChangeNotification"));
}

TEST_F(SimulatedDesktopTest, AccessibilityAnswersWithThePlatformsCodes) {
    const auto pid = apps.launch({"com.example.Editor", "Editor"});
    // AXSubrole is present with an empty value, which is not the same as being absent: reading it
    // gives noValue, while AXPosition, not listed here, gives attributeUnsupported.
    const AXElement window = ax.addElement(pid, {{"AXTitle", std::string("Notes")},
                                                 {"AXMinimized", false},
                                                 {"AXSubrole", AXValue{}}});
    ax.set(Accessibility::application(pid), "AXWindows", std::vector<AXElement>{window});
    Accessibility& service = *platform->accessibility;
    AXValue value;

    struct Row {
        const char* what;
        AXElement element;
        const char* attribute;
        int code;
    };
    // Read before trust is granted. The title exists, so the refusal must come from the missing
    // trust, which is checked ahead of the element.
    const std::vector<Row> untrusted = {{"untrusted", window, "AXTitle", axerror::apiDisabled}};
    for (const auto& row : untrusted) EXPECT_EQ(service.copyAttribute(row.element, row.attribute, value), row.code);

    ax.setTrusted(true);
    // Covers the distinct failures once trust is there: an id the app does not have is an invalid
    // element, while a pid that was not launched cannot be reached at all.
    const std::vector<Row> rows = {
        {"a title", window, "AXTitle", axerror::success},
        {"unsupported", window, "AXPosition", axerror::attributeUnsupported},
        {"no value", window, "AXSubrole", axerror::noValue},
        {"unknown element", AXElement{pid, 999}, "AXTitle", axerror::invalidUIElement},
        {"no such app", Accessibility::application(4242), "AXWindows", axerror::cannotComplete},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(service.copyAttribute(row.element, row.attribute, value), row.code);
    }

    // Elements are values: the app element made anew finds the same windows.
    ASSERT_EQ(service.copyAttribute(Accessibility::application(pid), "AXWindows", value), axerror::success);
    EXPECT_EQ(std::get<std::vector<AXElement>>(value), std::vector<AXElement>{window});
    // An app's own element is its pid with id 0, which is why it can be made anew without asking
    // the world.
    EXPECT_EQ(Accessibility::application(pid), (AXElement{pid, 0}));

    // A hung app answers at once, for every element of it.
    ax.setHung(pid, true);
    EXPECT_EQ(service.copyAttribute(window, "AXTitle", value), axerror::cannotComplete);
    // The hang has to be lifted first, as its cannotComplete would otherwise hide the error
    // planted for this one attribute.
    ax.setHung(pid, false);
    ax.failRead(window, "AXTitle", axerror::failure);
    EXPECT_EQ(service.copyAttribute(window, "AXTitle", value), axerror::failure);
}

TEST_F(SimulatedDesktopTest, WritesChangeTheWorldAndAreJournalled) {
    const auto pid = apps.launch({"com.example.Editor", "Editor"});
    const AXElement window = ax.addElement(pid, {{"AXPosition", AXPoint{0, 0}}});
    Accessibility& service = *platform->accessibility;
    std::vector<std::string> followed;
    // Followers are called for writes that succeed, while the journal also keeps the refused ones;
    // the two lists below differ for that reason.
    ax.follow([&](const AXWrite& write) { followed.push_back(write.name); });

    EXPECT_EQ(service.setAttribute(window, "AXPosition", AXPoint{10, 20}), axerror::apiDisabled);
    ax.setTrusted(true);
    // Moves the clock between the refused and the accepted write, so that their journal entries
    // carry different times.
    loop->advanceBy(1s);
    EXPECT_EQ(service.setAttribute(window, "AXPosition", AXPoint{10, 20}), axerror::success);
    // Planted errors for writes cover actions too, since both go through the journal under their
    // name.
    ax.failWrite(window, "AXRaise", axerror::actionUnsupported);
    EXPECT_EQ(service.performAction(window, "AXRaise"), axerror::actionUnsupported);
    // Setting a timeout succeeds but is no write: the journal below has no entry for it, and the
    // value is read back separately.
    EXPECT_EQ(service.setMessagingTimeout(Accessibility::application(pid), 0.4), axerror::success);

    AXValue value;
    ASSERT_EQ(service.copyAttribute(window, "AXPosition", value), axerror::success);
    EXPECT_EQ(std::get<AXPoint>(value), (AXPoint{10, 20}));
    // Each entry holds the element, the name, whether it was an action, the value, the code
    // returned and the time. The first shows that a write refused for lack of trust is still
    // recorded.
    EXPECT_THAT(ax.journal(),
                ElementsAre(AXWrite{window, "AXPosition", false, AXPoint{10, 20}, axerror::apiDisabled, start},
                            AXWrite{window, "AXPosition", false, AXPoint{10, 20}, axerror::success, start + 1s},
                            AXWrite{window, "AXRaise", true, AXValue{}, axerror::actionUnsupported, start + 1s}));
    EXPECT_THAT(followed, ElementsAre("AXPosition")) << "only writes that took effect are followed";
    EXPECT_EQ(ax.messagingTimeout(Accessibility::application(pid)), std::optional<double>(0.4));
}

TEST_F(SimulatedDesktopTest, TrustAndItsPromptAreOneSource) {
    EXPECT_FALSE(platform->accessibility->isProcessTrusted());
    // The prompt reports the present state and grants nothing itself; trust changes through
    // setTrusted.
    EXPECT_FALSE(platform->accessibility->promptForTrust());
    loop->advanceBy(2s);
    ax.setTrusted(true);
    EXPECT_TRUE(platform->accessibility->promptForTrust());
    EXPECT_TRUE(SimulatedAccessibility(world).isProcessTrusted()) << "another view of the same world agrees";
    // Both prompts are listed with their times, including the one made when trust was already
    // given. Plain trust checks leave no entry.
    EXPECT_THAT(ax.prompts(), ElementsAre(start, start + 2s));
}

TEST_F(SimulatedDesktopTest, KeyEventsGoToTheJournalWithTheirTime) {
    auto& keys = *platform->keys;
    SimulatedKeys journal(world);
    // A second view of the same world; events posted through the platform's keys appear in its
    // journal.
    EXPECT_TRUE(keys.postKey(46, true, 0x120000));
    loop->advanceBy(40ms);
    EXPECT_TRUE(keys.postKey(46, false, std::nullopt));
    EXPECT_TRUE(keys.postSystemDefined(8, 0xA00, 0x110A00, -1));

    const auto posted = journal.journal();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].keyCode, 46);
    EXPECT_TRUE(posted[0].down);
    EXPECT_EQ(posted[0].flags, std::optional<std::uint64_t>(0x120000));
    EXPECT_EQ(posted[0].at, start);
    // Flags left out stay an empty optional and are not turned into 0, so "none given" can be told
    // from "given as zero".
    EXPECT_FALSE(posted[1].flags.has_value());
    EXPECT_EQ(posted[1].at, start + 40ms);
    EXPECT_EQ(posted[2].kind, PostedKey::Kind::systemDefined);
    EXPECT_EQ(posted[2].data1, 0x110A00);

    journal.setCanMakeEvents(false);
    EXPECT_FALSE(keys.postKey(0, true, std::nullopt));
    // A refused event returns false and leaves no entry, so the count is still the three from
    // before.
    EXPECT_EQ(journal.journal().size(), 3u);
}

TEST_F(SimulatedDesktopTest, SettingsPanesAreJournalledByTheirLinks) {
    EXPECT_TRUE(platform->settingsPanes->open(SettingsPane::automation));
    // The journal keeps the link a pane stands for, so this also fixes the mapping from the enum
    // to that link.
    EXPECT_THAT(SimulatedSettingsPanes(world).opened(),
                ElementsAre("x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"));
}

TEST_F(SimulatedDesktopTest, TheDesktopsOwnToolsAnswerInProcessAndOthersRunForReal) {
    SimulatedLauncher launcher(world, nullptr);
    // Tools are registered in the world, so this one also answers the platform's own launcher. It
    // receives the whole command line with the program first: three words here start an app with
    // the id "com.example.Tool3".
    launcher.addTool("/usr/bin/defaults", [this](const std::vector<std::string>& argv) {
        apps.launch({"com.example.Tool" + std::to_string(argv.size()), "Tool"});
        return ToolResult{{3, false}, "out", "err"};
    });
    LaunchOptions options;
    // Only the error text is asked for. The tool also writes "out", but that must not appear in
    // output().
    options.captureError = true;
    auto launched = platform->launcher->launch({"/usr/bin/defaults", "write", "x"}, options);
    ASSERT_TRUE(launched.process);
    EXPECT_EQ(launched.process->wait(), (ExitStatus{3, false}));
    EXPECT_EQ(launched.process->errorOutput(), "err");
    EXPECT_EQ(launched.process->output(), "") << "not captured";
    EXPECT_EQ(platform->apps->applications("com.example.Tool3").size(), 1u) << "the tool changed the world";
    // run() reports failure as text, here the program's name without its folder and the exit code
    // 3 from the tool.
    EXPECT_EQ(platform->launcher->run({"/usr/bin/defaults"}), std::optional<std::string>("defaults ended with 3"));

    EXPECT_EQ(platform->launcher->run({"/nonexistent/brevanto-pmset"}),
              std::optional<std::string>("brevanto-pmset: No such file or directory"));
    // Counts attempts, not successes: the launch, the run that ended with 3, and the program that
    // could not be started.
    EXPECT_EQ(launcher.launched().size(), 3u);
}

TEST_F(SimulatedDesktopTest, TheWorldIsReadFromTheWindowQueueWhileTheMainLoopChangesIt) {
    auto queue = loop->makeQueue("com.zentrovia.brevanto.windows");
    const auto pid = apps.launch({"com.example.Editor", "Editor"});
    std::vector<bool> seen;
    for (int i = 0; i < 4; ++i) {
        // The reads fall at 75, 175, 275 and 375 ms, the changes at 0, 100, 200 and 300 ms. Each
        // read thus comes 75 ms after a change, when it has taken effect, and before the next:
        // hidden, shown, hidden, shown.
        queue->postAfter(std::chrono::milliseconds(100 * i + 75), [&] { seen.push_back(hidden(pid)); });
        // The counter is captured by value because the job runs after the loop has ended; the rest
        // outlives the jobs, as they run inside advanceBy below.
        loop->postAfter(std::chrono::milliseconds(100 * i), [&, i] {
            if (i % 2 == 0) {
                platform->apps->hide(pid);
            } else {
                platform->apps->unhide(pid);
            }
        });
    }
    loop->advanceBy(1s);
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

TEST_F(SimulatedDesktopTest, TheDemoWorldIsTrustedWithAnAppInFront) {
    seedDemoWorld(world);
    EXPECT_TRUE(platform->accessibility->isProcessTrusted());
    EXPECT_GE(platform->apps->runningApplications().size(), 3u);
    EXPECT_TRUE(platform->apps->frontmostApplication().has_value());
    EXPECT_EQ(platform->description(), "simulated");
    // Compares the pointers: the bundle must hand out the world's own notification object, not a
    // second one.
    EXPECT_EQ(platform->notifications, world->notifications());
}

TEST_F(SimulatedDesktopTest, TheDemoComesToLifeWithAppsACallAndMusicThatTheMeterHears) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folders.
    const fs::path root = fs::temp_directory_path() / ("brevanto-demo-test-" + std::to_string(::getpid()));
    seedDemoWorld(world);
    // Takes the folder to create the installed apps in and the name of the app whose call is
    // simulated. It follows seedDemoWorld, which puts the first apps in place.
    bringDemoToLife(world, {root, "zoom"});

    // Installed apps in the folders the scan walks, known by their ids.
    EXPECT_EQ(platform->appCatalog->bundleIdentifier(root / "Applications/Safari.app"),
              std::optional<std::string>("com.apple.Safari"));
    EXPECT_EQ(platform->appCatalog->bundleIdentifier(root / "System/Applications/Music.app"),
              std::optional<std::string>("com.apple.Music"));
    EXPECT_TRUE(fs::is_directory(root / "Applications/zoom.us.app"));
    // The call's app runs; an unknown one is no call.
    EXPECT_FALSE(platform->apps->applications("us.zoom.xos").empty());
    EXPECT_FALSE(seedDemoCall(world, "skype"));

    // While Music plays, the meter's capture gets 512-frame blocks in real time.
    auto hal = std::make_shared<SimulatedAudio>(world);
    AggregateDeviceDescription aggregate;
    aggregate.name = "Brevanto level";
    AudioObjectID device = 0;
    ASSERT_EQ(hal->createAggregateDevice(aggregate, device), audiohal::noErr);
    std::size_t frames = 0;
    AudioIOProcID proc = 0;
    // The callback runs through the given loop, so it is called while the clock advances. It adds
    // up frames by dividing the buffer's bytes by 8, the size of one frame here.
    ASSERT_EQ(hal->createIOProcID(device, loop, [&](const AudioBufferList& input) {
        frames += input.buffers[0].dataByteSize / 8;
    }, proc), audiohal::noErr);
    ASSERT_EQ(hal->startDevice(device, proc), audiohal::noErr);
    loop->advanceBy(1s);
    // One second should bring 48000 frames, but blocks of 512 do not divide that evenly: 93 make
    // 47616 and 94 make 48128. The tolerance of two blocks accepts both.
    EXPECT_NEAR(double(frames), 48000.0, 1024.0);

    SimulatedPlayers(world).change(simplayers::music, [](SimulatedPlayer& p) { p.state = "paused"; });
    // Lets the change of state reach its listeners before the count is taken, so that a block
    // already due does not look like sound during the pause.
    loop->runUntilIdle();
    const std::size_t paused = frames;
    loop->advanceBy(1s);
    EXPECT_EQ(frames, paused) << "no sound while Music is paused";

    // Passing an error code keeps a failed clean-up from throwing and failing a test whose checks
    // have passed.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace brevanto
